// ctest: threaded
// A socket on a stream whose endpoint never opens (its datagrams are captured): result codes,
// modes, no-block flushing against a full window, closing, the counts, hand-over to the host,
// the peer's identity, attributes and information.
#include "kovra/kvsock/sockets/KovraSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvstatic/vardata.h"
#include "support/clock.h"
#include "support/lossy_link.h"
#include "support/socket_pair.h"

namespace {

// Result codes are spelled as unsigned hex and cast, because the socket's methods return int32_t.
// With the top bit set every failure code is negative, and EXPECT_EQ then compares values of the
// same signedness.
constexpr int32_t k_BAD_PACKET = static_cast<int32_t>(0x8ABC0001u);
constexpr int32_t k_WRONG_MODE = static_cast<int32_t>(0x8ABC0003u);
constexpr int32_t k_TIMEOUT = static_cast<int32_t>(0x8ABC0009u);
constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);
constexpr int32_t k_UNKNOWN_ATTRIBUTE = static_cast<int32_t>(0x8ABC0091u);
constexpr int32_t k_ATTRIBUTE_TYPE = static_cast<int32_t>(0x8ABC0092u);
constexpr int32_t k_NO_STREAM = static_cast<int32_t>(0x8ABC0093u);
constexpr int32_t k_E_ABORT = static_cast<int32_t>(0x80004004u);
constexpr int32_t k_E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
constexpr uint32_t k_INFINITE = 0xFFFFFFFFu;
// Four different bytes, so a wrong byte order on the wire would show. Little-endian this id reads
// 0D 0C 0B 0A, the form the packet checks below expect.
constexpr uint32_t k_PEER_ID = 0x0A0B0C0D;

using Bytes = std::vector<uint8_t>;

// A socket whose events and deletion the test can watch.
class WatchedSocket : public PairSocket {
 public:
  // The flag is written by the destructor, so it must outlive the socket, also where the last lock
  // goes as late as the endpoint's own destruction.
  WatchedSocket(bool noBlock, std::atomic<bool>* deleted = nullptr) : PairSocket(noBlock), deleted_(deleted) {}
  // The waiter counts let a test hold back until another thread has really parked on the event.
  // Without them a check could run before the delivering thread got that far and pass for the
  // wrong reason.
  uint32_t TakenWaiters() { return messageTaken_.waiterCount(); }
  uint32_t ReadyWaiters() { return ready_.waiterCount(); }

 protected:
  // Protected, so a test can't delete a socket directly: it has to go by its references and locks,
  // which is the behaviour under test.
  ~WatchedSocket() override {
    if (deleted_ != nullptr) *deleted_ = true;
  }

 private:
  std::atomic<bool>* deleted_;
};

// One quiet stream (protocol 0x101, window 10, peer 127.0.0.1:6200) in virtual time.
struct Quiet {
  // Declared before the stream, so virtual time is in place when the stream is built and is still
  // there when the stream is torn down.
  qx::test::VirtualClock clock;
  StreamUnderTest s{0x101};

  // The caller owns the reference that comes with creation and ends it with Release. The socket
  // comes back connected and attached to the stream.
  WatchedSocket* Open(bool noBlock, IKovraSocketReceiver* receiver = nullptr, std::atomic<bool>* deleted = nullptr) {
    auto* socket = new WatchedSocket(noBlock, deleted);
    OpenOnStream(socket, &*s, k_PEER_ID, receiver);
    return socket;
  }
  // A small data message for the socket, as the peer sends it under 0x101.
  void Feed(KovraSocket* socket, Bytes const& payload, uint16_t sequence) {
    // The header has 14 bytes: eight here, four for the socket id and two for the end offset. The
    // sequence number is little-endian, and a test must count it up from 0 for each message it
    // feeds into the same stream.
    Bytes d = {0x10, 0x06, uint8_t(sequence), uint8_t(sequence >> 8), 10, 0, 0xFF, 0xFF};
    uint32_t const id = socket->OwnId();
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(id >> (8 * i)));
    // The offset at which the payload stops, counted from the start of the datagram: three payload
    // bytes give 17, sent as 11 00.
    uint32_t const end = 14 + static_cast<uint32_t>(payload.size());
    d.push_back(uint8_t(end));
    d.push_back(uint8_t(end >> 8));
    d.insert(d.end(), payload.begin(), payload.end());
    s->Receive(d.data(), static_cast<uint32_t>(d.size()));
  }
};

// The byte values repeat only after 256 bytes, since 13 is odd. A full packet's payload is not a
// multiple of 256, so pieces that are lost, doubled or swapped change the joined message.
Bytes Pattern(uint32_t n, uint32_t seed = 0) {
  Bytes v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

qx::kel::AutoBuffer Buffer(Bytes const& b) {
  qx::kel::AutoBuffer a;
  a.append(b.data(), b.size());
  return a;
}

Bytes Contents(qx::kel::AutoBuffer const& a) { return Bytes(a.data(), a.data() + a.size()); }

TEST(KovraSocket, ResultCodes) {
  // The lambdas capture this by reference, so it has to stay in scope until the loop at the end
  // has run them.
  Bytes const one = {0x42};
  struct Case {
    char const* name;
    bool noBlock;
    bool receiver;
    bool connected;
    std::function<int32_t(KovraSocket&)> act;
    int32_t expected;
  };
  std::vector<Case> const cases = {
      {"send before connected, time-out 0", false, false, false,
       [&](KovraSocket& k) { return k.Send(one.data(), 1, 0); }, k_TIMEOUT},
      {"send of no bytes", false, false, true, [](KovraSocket& k) { return k.Send(nullptr, 0, k_INFINITE); },
       k_BAD_PACKET},
      {"send of a negative length", false, false, true,
       [&](KovraSocket& k) { return k.Send(one.data(), -5, k_INFINITE); }, k_BAD_PACKET},
      {"send after abort", false, false, true,
       [&](KovraSocket& k) {
         // The abort comes before the send, so the infinite time-out must not matter: the call has
         // to return at once instead of hanging the test.
         k.signalAbort();
         return k.Send(one.data(), 1, k_INFINITE);
       },
       k_CLOSED},
      {"send after disconnect", false, false, true,
       [&](KovraSocket& k) {
         k.Disconnect();
         return k.Send(one.data(), 1, k_INFINITE);
       },
       k_CLOSED},
      {"send without a stream", false, false, true,
       [&](KovraSocket& k) {
         // Only the link to the stream is cut here; the socket was connected and nobody called
         // Disconnect. Send must still report closed instead of waiting or using the missing
         // stream.
         k.detachDistributor();
         return k.Send(one.data(), 1, k_INFINITE);
       },
       k_CLOSED},
      {"blocking send once no-block is fixed", true, false, true,
       [&](KovraSocket& k) {
         void* p;
         // Asking for the no-block interface fixes the mode and adds a reference. The Release
         // below gives that reference back, so the count is 1 again while the mode stays fixed.
         k.QueryInterface(IID_IKOVRASOCKETNOBLOCK, &p);
         k.Release();
         return k.Send(one.data(), 1, 0);
       },
       k_WRONG_MODE},
      {"receive with a receiver", false, true, true,
       [](KovraSocket& k) {
         qx::kel::AutoBuffer b;
         return k.Receive(b, 0);
       },
       k_WRONG_MODE},
      {"receive without a message, time-out 0", false, false, true,
       [](KovraSocket& k) {
         qx::kel::AutoBuffer b;
         return k.Receive(b, 0);
       },
       k_TIMEOUT},
      {"receive after abort", false, false, true,
       [](KovraSocket& k) {
         // Without the abort this Receive would wait forever, because no message is ever fed to
         // the socket.
         k.signalAbort();
         qx::kel::AutoBuffer b;
         return k.Receive(b, k_INFINITE);
       },
       k_CLOSED},
      {"no-block send on a blocking socket", false, false, true,
       [&](KovraSocket& k) {
         auto b = Buffer(one);
         return k.SendNoBlock(b);
       },
       k_WRONG_MODE},
      {"no-block send with data pending", true, false, false,
       [&](KovraSocket& k) {
         // The first byte stays in the socket since nothing flushes it. The second call must be
         // refused rather than replace data that has not been sent.
         auto b = Buffer(one);
         auto c = Buffer(one);
         k.SendNoBlock(b);
         return k.SendNoBlock(c);
       },
       k_WRONG_MODE},
      {"no-block send of no bytes", true, false, true,
       [](KovraSocket& k) {
         qx::kel::AutoBuffer b;
         return k.SendNoBlock(b);
       },
       k_BAD_PACKET},
      {"flush on a blocking socket", false, false, true,
       [](KovraSocket& k) {
         int32_t remaining;
         return k.FlushBuffer(remaining);
       },
       k_WRONG_MODE},
      {"flush after abort", true, false, true,
       [&](KovraSocket& k) {
         // A byte is left pending so that the flush has work to do. With nothing pending a flush
         // succeeds without sending, as a case further down shows.
         auto b = Buffer(one);
         k.SendNoBlock(b);
         k.signalAbort();
         int32_t remaining;
         return k.FlushBuffer(remaining);
       },
       k_CLOSED},
      {"flush without a stream", true, false, true,
       [&](KovraSocket& k) {
         auto b = Buffer(one);
         k.SendNoBlock(b);
         k.detachDistributor();
         int32_t remaining;
         return k.FlushBuffer(remaining);
       },
       k_CLOSED},
      {"flush with nothing pending sends nothing", true, false, true,
       [](KovraSocket& k) {
         // Starts at -1, so the 0 must have been written by FlushBuffer. Result and output are
         // folded into one number because a case can compare only one.
         int32_t remaining = -1;
         int32_t r = k.FlushBuffer(remaining);
         return r == 0 && remaining == 0 ? 0 : -1;
       },
       0},
      {"another interface", false, false, true,
       [](KovraSocket& k) {
         // Starts non-null to prove that a refused query clears the caller's pointer. Were it left
         // alone, the case would return -1 and fail.
         void* p = &k;
         _GUID const other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
         int32_t r = k.QueryInterface(other, &p);
         return p == nullptr ? r : -1;
       },
       k_E_NOINTERFACE},
      {"flush is immediate", false, false, false, [](KovraSocket& k) { return k.Flush(); }, 0},
  };
  for (auto const& c : cases) {
    Quiet q;
    RecordingReceiver receiver;
    // The steps are spelled out instead of using Quiet::Open so that markConnected can be left
    // out. A case with connected = false still has the connected status and is ready, which shows
    // that a blocking send waits for markConnected and not for the status.
    auto* socket = new WatchedSocket(c.noBlock);
    socket->SetPeerSocketId(k_PEER_ID);
    socket->SetStatus(KOVRA_STATE_CONNECTED, 0);
    socket->signalReady();
    socket->attachDistributor(&*q.s);
    if (c.receiver) socket->setReceiver(&receiver);
    if (c.connected) socket->markConnected();
    // A fresh stream and socket serve each case, so an abort, a detach or a fixed mode can't carry
    // over into the next one.
    EXPECT_EQ(c.act(*socket), c.expected) << c.name;
    q.s.Transmit();
    socket->Release();
  }
}

TEST(KovraSocket, AskingForOneInterfaceFixesTheMode) {
  struct Case {
    // The mode given at construction is only a starting point. In the second row a socket built as
    // blocking is asked for the no-block interface first, and SendNoBlock then works.
    bool noBlock;
    _GUID first;
    _GUID second;
    int32_t secondResult;
    int32_t noBlockSendResult;  // SendNoBlock afterwards
  };
  Case const cases[] = {
      {false, IID_IKOVRASOCKET, IID_IKOVRASOCKETNOBLOCK, k_E_NOINTERFACE, k_WRONG_MODE},
      {false, IID_IKOVRASOCKETNOBLOCK, IID_IKOVRASOCKET, k_E_NOINTERFACE, 0},
      {true, IID_IKOVRASOCKET, IID_IKOVRASOCKETNOBLOCK, k_E_NOINTERFACE, k_WRONG_MODE},
      {true, IID_IKOVRASOCKETNOBLOCK, IID_IKOVRASOCKET, k_E_NOINTERFACE, 0},
      // IUnknown and the attribute interface leave the mode open.
      {true, IID_IUnknown, IID_IKOVRASOCKET, 0, k_WRONG_MODE},
      {false, IID_IKOVRAATTRIBUTE, IID_IKOVRASOCKETNOBLOCK, 0, 0},
  };
  for (auto const& c : cases) {
    Quiet q;
    WatchedSocket* socket = q.Open(c.noBlock);
    void* p = nullptr;
    ASSERT_EQ(socket->QueryInterface(c.first, &p), 0);
    ASSERT_NE(p, nullptr);
    // A refused query adds no reference, so the count differs from row to row: 2 where the second
    // query fails, 3 where it succeeds. That is why the loop below releases until it sees 0
    // instead of a fixed number of times.
    EXPECT_EQ(socket->QueryInterface(c.second, &p), c.secondResult);
    auto b = Buffer({1, 2, 3});
    EXPECT_EQ(socket->SendNoBlock(b), c.noBlockSendResult);
    // Every answer added a reference; the host's first one is the last.
    while (socket->Release() != 0) {
    }
  }
  // The first blocking send of a no-block socket whose mode is open makes it blocking.
  Quiet q;
  WatchedSocket* socket = q.Open(true);
  Bytes const m = {7};
  // Returns 0 although no acknowledgement is ever fed in: a blocking send waits for room in the
  // window, not for the peer to confirm the data.
  EXPECT_EQ(socket->Send(m.data(), 1, k_INFINITE), 0);
  void* p = nullptr;
  EXPECT_EQ(socket->QueryInterface(IID_IKOVRASOCKETNOBLOCK, &p), k_E_NOINTERFACE);
  socket->Release();
}

TEST(KovraSocket, TheAttributeInterfaceIsTheSameObject) {
  Quiet q;
  WatchedSocket* socket = q.Open(false);
  void* p = nullptr;
  ASSERT_EQ(socket->QueryInterface(IID_IKOVRAATTRIBUTE, &p), 0);
  auto* attribute = static_cast<IKovraAttribute*>(p);
  // The cast to IKovraAttribute picks that base inside the object, whose address may differ from
  // the socket's own. Both sides then go through void* so that plain addresses are compared.
  EXPECT_EQ(static_cast<void*>(attribute), static_cast<void*>(static_cast<IKovraAttribute*>(socket)));
  // One reference from creation, one from the query, one from this AddRef. The query for IUnknown
  // below makes four, which the three releases take down to 1 before the host's own.
  EXPECT_EQ(attribute->AddRef(), 3u);
  VarData v;
  EXPECT_EQ(attribute->GetAttribute(u"TRANSMIT_WINSIZE", &v), 0);
  void* back = nullptr;
  ASSERT_EQ(attribute->QueryInterface(IID_IUnknown, &back), 0);
  // By the COM identity rule a query for IUnknown must give the same pointer from every interface
  // of an object. Here that is the address of its IKovraSocketNoBlock base.
  EXPECT_EQ(back, static_cast<void*>(static_cast<IKovraSocketNoBlock*>(socket)));
  EXPECT_EQ(attribute->Release(), 3u);
  EXPECT_EQ(attribute->Release(), 2u);
  EXPECT_EQ(attribute->Release(), 1u);
  socket->Release();
}

// A message of 20000 bytes against a window of 10 packets that the peer does not acknowledge:
// each flush queues what the window takes and says what is left; acknowledgements let the next
// flush go on where the last one stopped.
TEST(KovraSocket, NoBlockFlushStopsAtAFullWindowAndGoesOn) {
  Quiet q;
  WatchedSocket* socket = q.Open(true);
  Bytes const message = Pattern(20000);
  auto b = Buffer(message);
  int32_t remaining = -1;
  // SendNoBlock swaps buffers instead of copying and sends nothing yet; the data moves only when
  // FlushBuffer is called.
  ASSERT_EQ(socket->SendNoBlock(b), 0);
  EXPECT_EQ(b.size(), 0u);  // the caller got the socket's previous, empty buffer

  // payloads: 980 in the first packet, then 986 each; ten packets fill the window.
  struct Step {
    uint16_t ack;  // acknowledged before the flush (0xFFFF: none)
    int32_t remaining;
    size_t datagrams;
  };
  // The remainders are 10146, 10146, 286 and 0. The second flush finds the window still full, so
  // it succeeds, sends nothing and leaves the count as it was. Acknowledging packet 9 makes room
  // for 10 to 19, and acknowledging 19 lets the last 286 bytes out.
  Step const steps[] = {{0xFFFF, 20000 - 980 - 9 * 986, 10}, {0xFFFF, 20000 - 980 - 9 * 986, 0},
                        {9, 20000 - 980 - 19 * 986, 10}, {19, 0, 1}};
  std::vector<Bytes> wire;
  for (auto const& step : steps) {
    if (step.ack != 0xFFFF) q.s.Ack(step.ack, 10);
    EXPECT_EQ(socket->FlushBuffer(remaining), 0);
    EXPECT_EQ(remaining, step.remaining);
    auto sent = q.s.Transmit();
    EXPECT_EQ(sent.size(), step.datagrams);
    wire.insert(wire.end(), sent.begin(), sent.end());
  }
  // An assert and not an expect, because the checks below index up to wire[20].
  ASSERT_EQ(wire.size(), 21u);
  // First: flags 03, socket id, total 20000 (20 4E 00 00) at 16; last: flags 05 with 286 bytes.
  EXPECT_EQ(wire[0][1], 0x03);
  EXPECT_EQ(Bytes(wire[0].begin() + 8, wire[0].begin() + 12), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
  // The total takes four bytes from offset 16, little-endian: 0x4E20 is 20000. The first payload
  // therefore starts at 20 and the later ones at 14, so a full datagram has 1000 bytes either way:
  // 20 + 980 or 14 + 986.
  EXPECT_EQ(Bytes(wire[0].begin() + 14, wire[0].begin() + 20), (Bytes{0, 0, 0x20, 0x4E, 0, 0}));
  EXPECT_EQ(wire[5][1], 0x01);
  EXPECT_EQ(wire[20][1], 0x05);
  EXPECT_EQ(wire[20].size(), 14u + 286u);
  Bytes joined(wire[0].begin() + 20, wire[0].end());
  // The first packet was added above because its header is six bytes longer. Joining relies on the
  // datagrams having been collected in sending order over all four flushes.
  for (size_t i = 1; i < wire.size(); ++i) joined.insert(joined.end(), wire[i].begin() + 14, wire[i].end());
  EXPECT_EQ(joined, message);

  // Everything queued: the next message is taken, and a small one shares the unsent packet.
  auto next = Buffer(Pattern(10));
  EXPECT_EQ(socket->SendNoBlock(next), 0);
  // The socket keeps a flushed message until the next SendNoBlock swaps it out, so a caller that
  // reuses this buffer must expect old contents in it.
  EXPECT_EQ(next.size(), 20000u);  // the previous message comes back to the caller
  EXPECT_EQ(socket->FlushBuffer(remaining), 0);
  EXPECT_EQ(remaining, 0);
  socket->Release();
}

TEST(KovraSocket, FlushBeforeConnectedSendsNothing) {
  Quiet q;
  // Set up by hand without markConnected, so the flush meets a socket that has a stream but is not
  // yet connected.
  auto* socket = new WatchedSocket(true);
  socket->SetPeerSocketId(k_PEER_ID);
  socket->attachDistributor(&*q.s);
  auto b = Buffer(Pattern(1500));
  ASSERT_EQ(socket->SendNoBlock(b), 0);
  int32_t remaining = 0;
  // Success here doesn't mean the data went out. A caller has to look at the remaining count,
  // which still says 1500.
  EXPECT_EQ(socket->FlushBuffer(remaining), 0);
  EXPECT_EQ(remaining, 1500);
  EXPECT_TRUE(q.s.Transmit().empty());
  socket->markConnected();
  EXPECT_EQ(socket->FlushBuffer(remaining), 0);
  EXPECT_EQ(remaining, 0);
  // 1500 bytes make two packets: 980 in the first and 520 in the second.
  EXPECT_EQ(q.s.Transmit().size(), 2u);
  socket->Release();
}

TEST(KovraSocket, DisconnectTellsThePeerAndTheReceiverOnce) {
  Quiet q;
  RecordingReceiver receiver;
  WatchedSocket* socket = q.Open(false, &receiver);
  int32_t error = 0;
  uint32_t elapsed = 0, changes = 0;
  EXPECT_EQ(socket->GetStatusEx(error, elapsed, changes), KOVRA_STATE_CONNECTED);
  EXPECT_EQ(changes, 2u);
  // Drops whatever opening the socket put on the wire, so that the count of notices below covers
  // the closing alone.
  q.s.capture().Clear();
  EXPECT_EQ(socket->Disconnect(), 0);
  // A second Disconnect also returns 0 but has no further effect: below there is still one notice,
  // one closed status and one more change in the count.
  EXPECT_EQ(socket->Disconnect(), 0);

  auto statuses = receiver.statuses();
  ASSERT_EQ(statuses.size(), 2u);  // connected when the receiver was set, then closed
  EXPECT_EQ(statuses[0].state, KOVRA_STATE_CONNECTED);
  EXPECT_EQ(statuses[1].state, KOVRA_STATE_CLOSED);
  EXPECT_EQ(statuses[1].error, static_cast<uint32_t>(k_E_ABORT));
  EXPECT_EQ(socket->GetStatusEx(error, elapsed, changes), KOVRA_STATE_CLOSED);
  EXPECT_EQ(error, k_E_ABORT);
  EXPECT_EQ(changes, 3u);

  // Socket-closed notice: 03 00 00 00, the peer's socket id, the closing socket's id.
  auto notices = q.s.capture().OfType(0x03);
  ASSERT_EQ(notices.size(), 1u);
  uint32_t const own = socket->OwnId();
  EXPECT_EQ(notices[0].bytes, (Bytes{0x03, 0, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A, uint8_t(own), uint8_t(own >> 8),
                                      uint8_t(own >> 16), uint8_t(own >> 24)}));
  // Detached: the stream no longer knows the socket, and the peer's messages to it go nowhere.
  EXPECT_EQ(q.s->FindSocketById(own), nullptr);
  // Later status changes reach no receiver.
  socket->SetStatus(KOVRA_STATE_NEW, 0);
  // Two as before: closing cut the receiver off, so the state set just above was not reported.
  EXPECT_EQ(receiver.statuses().size(), 2u);
  socket->Release();
}

TEST(KovraSocket, MessagesGoToTheReceiverOnlyWhenReadyAndConnected) {
  Quiet q;
  RecordingReceiver receiver;
  // SetStatus and signalReady are left out on purpose, so the delivery has something to wait for
  // even though markConnected is called.
  auto* socket = new WatchedSocket(false);
  socket->SetPeerSocketId(k_PEER_ID);
  socket->attachDistributor(&*q.s);
  socket->setReceiver(&receiver);
  socket->markConnected();
  // Not ready yet: the delivering thread waits for it.
  std::thread delivery([&] {
    q.Feed(socket, {1, 2, 3}, 0);
    q.s.DeliverAll();
  });
  // Makes sure the thread is parked on the ready event. Otherwise the empty list below might only
  // mean that it had not started.
  ASSERT_TRUE(qx::test::spinUntil([&] { return socket->ReadyWaiters() == 1; }));
  EXPECT_TRUE(receiver.messages().empty());
  // The status must come before the ready signal. The woken thread hands over only in the
  // connected state, so in the other order it could still see the old state and drop the message.
  socket->SetStatus(KOVRA_STATE_CONNECTED, 0);
  socket->signalReady();
  // Joined before the messages are read, so the hand-over is complete and the list is no longer
  // changing.
  delivery.join();
  EXPECT_EQ(receiver.messages(), (std::vector<Bytes>{{1, 2, 3}}));
  // In another state than connected nothing is handed over.
  socket->SetState(KOVRA_STATE_REQUEST_SENT);
  q.Feed(socket, {4}, 1);
  q.s.DeliverAll();
  EXPECT_EQ(receiver.messages().size(), 1u);
  socket->Release();
}

// The receiver of one socket calls into a socket without receiver on the same endpoint: the
// message it would wait for could only come from the thread it is running on.
TEST(KovraSocket, WaitsFromInsideAHandOverEndWithAResult) {
  // Runs `inside` on the delivering thread in the middle of a hand-over, after the message has
  // been recorded.
  struct Reentrant : RecordingReceiver {
    std::function<void()> inside;
    void Receive(qx::kel::AutoBuffer& m) override {
      RecordingReceiver::Receive(m);
      inside();
    }
  };
  // Declared outside the block because b is deleted only while q is being destroyed at the block's
  // end, and its destructor writes here.
  std::atomic<bool> deleted{false};
  {
    Quiet q;
    Reentrant receiver;
    WatchedSocket* a = q.Open(false, &receiver);
    WatchedSocket* b = q.Open(false, nullptr, &deleted);
    // Starts at 1, which is neither success nor one of the failure codes, so a call that never
    // took place would be noticed.
    int32_t received = 1;
    receiver.inside = [&] {
      qx::kel::AutoBuffer m;
      // Waiting here would never end, since the only thread that could bring b a message is the
      // one making the call. Despite the infinite time-out the socket answers with the wrong-mode
      // code.
      received = b->Receive(m, k_INFINITE);
    };
    q.Feed(a, {9}, 0);
    q.s.DeliverAll();
    EXPECT_EQ(received, k_WRONG_MODE);

    // A reset for b waits in the endpoint's queue, which only its own thread drains.
    q.s->Endpoint()->QueueSocketReset(b, k_CLOSED);
    // Replaced between two deliveries on the same thread, so nothing is calling it at that moment.
    // This time the hand-over to a drops the host's last reference to b.
    receiver.inside = [&] { b->Release(); };
    q.Feed(a, {10}, 1);
    q.s.DeliverAll();  // returns: the release did not wait
    EXPECT_EQ(receiver.messages().size(), 2u);
    // If b had been deleted already, the reset still in the queue would refer to a dead socket.
    EXPECT_FALSE(deleted);
    // Released before the block ends, because the receiver is declared after q and so is destroyed
    // before it.
    a->Release();
  }
  // The endpoint delivered the reset when it went, and the last lock deleted b.
  EXPECT_TRUE(deleted);
}

TEST(KovraSocket, LastReleaseWithoutReceiverWaitsForTheDeliveringThread) {
  Quiet q;
  std::atomic<bool> deleted{false};
  WatchedSocket* socket = q.Open(false, nullptr, &deleted);
  q.Feed(socket, {5, 6}, 0);
  // DeliverAll needs a thread of its own: without a receiver it blocks until the message is taken
  // or the socket closes.
  std::thread delivery([&] { q.s.DeliverAll(); });
  // The delivering thread holds the socket until the host takes the message.
  ASSERT_TRUE(qx::test::spinUntil([&] { return socket->TakenWaiters() == 1; }));
  // Nobody takes the message, so the release itself must close the socket, free the parked thread
  // and wait until that thread has let go.
  socket->Release();
  // Checked before the join on purpose: the socket has to be gone when Release returns, not merely
  // once the thread has ended.
  EXPECT_TRUE(deleted);
  delivery.join();
}

TEST(KovraSocket, ReceiveSwapsTheWaitingMessageUnlessAborted) {
  for (bool abortFirst : {false, true}) {
    Quiet q;
    WatchedSocket* socket = q.Open(false);
    q.Feed(socket, {1, 2, 3, 4}, 0);
    std::thread delivery([&] { q.s.DeliverAll(); });
    // From here on the message is waiting in the socket, so both rounds start Receive from the
    // same state and differ only in the abort.
    ASSERT_TRUE(qx::test::spinUntil([&] { return socket->TakenWaiters() == 1; }));
    if (abortFirst) socket->signalAbort();
    // A marker byte shows whether the caller's buffer was touched. After an abort it must still be
    // EE, although a message was there to take: the abort wins.
    qx::kel::AutoBuffer got = Buffer({0xEE});
    int32_t const r = socket->Receive(got, k_INFINITE);
    // Returning at all is part of the test, since the abort has to free the delivering thread just
    // as taking the message does.
    delivery.join();
    if (abortFirst) {
      EXPECT_EQ(r, k_CLOSED);
      EXPECT_EQ(Contents(got), Bytes{0xEE});
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(Contents(got), (Bytes{1, 2, 3, 4}));
    }
    socket->Release();
  }
}

TEST(KovraSocket, AReceiverWithAReferenceKeepsTheSocketUntilTheLastLock) {
  Quiet q;
  RecordingReceiver receiver;
  std::atomic<bool> deleted{false};
  WatchedSocket* socket = q.Open(false, &receiver, &deleted);
  IKovraSocketReceiver* r = socket->GetILSReceiver();
  EXPECT_EQ(r, &receiver);
  // Locks are counted apart from references: a lock keeps the memory but does not keep the socket
  // open.
  socket->Lock();
  EXPECT_EQ(socket->Release(), 0u);  // does not wait for the lock
  EXPECT_FALSE(deleted);
  // The last release has already closed the socket. Reading it is still allowed only because of
  // the lock taken above.
  EXPECT_TRUE(socket->IsClosed());
  socket->Unlock();
  // After Unlock the pointer is dangling, so only the outside flag may be looked at.
  EXPECT_TRUE(deleted);
}

// The peer's identity: which receiver call each kind of receiver gets.
TEST(KovraSocket, AccessTokenDelivery) {
  struct Extended : RecordingReceiver {
    std::vector<IThinAuthToken*> extended;
    // With false the receiver denies the extended interface and acts as a plain one, so one type
    // serves all the cases.
    bool answers = true;
    int32_t QueryInterface(_GUID const& iid, void** out) override {
      if (answers && iid == IID_IKOVRASOCKETRECEIVER2) {
        *out = &second;
        return 0;
      }
      return RecordingReceiver::QueryInterface(iid, out);
    }
    struct Second : IKovraSocketReceiver2 {
      // Points back to the enclosing receiver so that both kinds of token end up in one object. It
      // is set in the constructor, so a copied Extended would still record into the first one.
      Extended* owner;
      int32_t QueryInterface(_GUID const&, void**) override { return k_E_NOINTERFACE; }
      // Fixed counts will do, because this object is a member of the receiver and lives exactly as
      // long; no release may delete it.
      uint32_t AddRef() override { return 2; }
      uint32_t Release() override { return 1; }
      void Receive(qx::kel::AutoBuffer&) override {}
      void Status(uint32_t, uint32_t, uint32_t) override {}
      void OnAccessTokenChange(IAccessToken const*) override {}
      void OnAccessTokenChange2(IThinAuthToken* t) override { owner->extended.push_back(t); }
    } second;
    Extended() { second.owner = this; }
  };
  // Shares no base with any other type, yet deliverAccessToken takes it: only the dispatch and
  // passToken members matter.
  struct Assist {
    KovraSocket* dispatched = nullptr;
    int passes = 0;
    IThinAuthToken* passing = nullptr;
    void dispatch(KovraSocket* s, bool const&) { dispatched = s; }
    // The return value tells the socket whether a domain token was passed. With 0 it falls back to
    // the plain access token, as the fourth case shows.
    int passToken(IKovraSocketReceiver2* r) {
      if (passing == nullptr) return 0;
      ++passes;
      r->OnAccessTokenChange2(passing);
      return 1;
    }
  };
  // Two ints lend their addresses as tokens. The test compares the pointers only and never looks
  // through them.
  int tokenObject = 0, domainObject = 0;
  auto* const token = reinterpret_cast<IAccessToken const*>(&tokenObject);
  auto* const domain = reinterpret_cast<IThinAuthToken*>(&domainObject);
  struct Case {
    char const* name;
    bool credentials;
    bool extendedReceiver;
    bool assistPasses;
    bool connected;
    bool dispatched;
    size_t accessTokens;
    size_t domainTokens;
  };
  Case const cases[] = {
      {"credentials go to the assist", true, true, true, true, true, 0, 0},
      {"plain receiver gets the access token", false, false, false, true, false, 1, 0},
      {"extended receiver gets the domain's token", false, true, true, true, false, 0, 1},
      {"extended receiver, nothing passed: the access token", false, true, false, true, false, 1, 0},
      {"not connected: nothing", false, false, false, false, false, 0, 0},
  };
  for (auto const& c : cases) {
    Quiet q;
    Extended receiver;
    receiver.answers = c.extendedReceiver;
    WatchedSocket* socket = q.Open(false, &receiver);
    // Changes the state alone; receiver and stream stay attached, so the state must be what stops
    // the token.
    if (!c.connected) socket->SetState(KOVRA_STATE_REQUEST_SENT);
    Assist assist;
    assist.passing = c.assistPasses ? domain : nullptr;
    socket->deliverAccessToken(&assist, c.credentials, token);
    EXPECT_EQ(assist.dispatched == socket, c.dispatched) << c.name;
    EXPECT_EQ(receiver.tokens().size(), c.accessTokens) << c.name;
    EXPECT_EQ(receiver.extended.size(), c.domainTokens) << c.name;
    socket->Release();
  }
  // The two calls the assist makes back, and their conditions.
  Quiet q;
  Extended receiver;
  WatchedSocket* socket = q.Open(false, &receiver);
  socket->callOnAccessTokenChange(token);
  socket->callOnAccessTokenChange2(&receiver.second, domain);
  EXPECT_EQ(receiver.tokens(), (std::vector<IAccessToken const*>{token}));
  EXPECT_EQ(receiver.extended, (std::vector<IThinAuthToken*>{domain}));
  // After closing, both calls must do nothing, even though the second one is handed its receiver
  // directly.
  socket->Disconnect();
  socket->callOnAccessTokenChange(token);
  socket->callOnAccessTokenChange2(&receiver.second, domain);
  EXPECT_EQ(receiver.tokens().size(), 1u);
  EXPECT_EQ(receiver.extended.size(), 1u);
  socket->Release();
}

// ---------------------------------------------------------------------------------------------
// Attributes and information

struct Value {
  enum Kind { Double, Bool, None } kind;
  double d;
  bool b;
};
Value Num(double d) { return {Value::Double, d, false}; }
Value Flag(bool b) { return {Value::Bool, 0, b}; }

// The kind decides the type stored in the VarData. That matters because SetAttribute refuses a
// number for a flag and a flag for a number instead of converting.
VarData Make(Value const& v) {
  VarData out;
  if (v.kind == Value::Double) out.SetDouble(v.d);
  if (v.kind == Value::Bool) out.SetBool(v.b);
  return out;
}

TEST(KovraSocket, Attributes) {
  struct Case {
    char16_t const* name;
    Value set;
    int32_t setResult;
    // Usually the attribute just set, in another spelling where upper and lower case are to be
    // shown not to matter. Some rows read a different one, to prove that it kept its default.
    char16_t const* readName;
    Value read;
  };
  double const nan = std::nan("");
  // Values out of range are clamped, not refused. Window sizes stay within 1 to 100 and lose their
  // fraction, so 7.9 gives 7. A disconnect time-out of 0 is kept, while 5 becomes 10 and 2000000
  // becomes 1800000. The ping time-out ends at 4294967 ms, the most whose microseconds fit in 32
  // bits. NaN is a type error and leaves the old value.
  Case const cases[] = {
      {u"transmit_winsize", Num(0), 0, u"TRANSMIT_WINSIZE", Num(1)},
      {u"TRANSMIT_WINSIZE", Num(250), 0, u"TRANSMIT_WINSIZE", Num(100)},
      {u"TRANSMIT_WINSIZE", Num(7.9), 0, u"TRANSMIT_WINSIZE", Num(7)},
      {u"TRANSMIT_WINSIZE", Num(-3), 0, u"TRANSMIT_WINSIZE", Num(1)},
      {u"TRANSMIT_WINSIZE", Num(1e12), 0, u"TRANSMIT_WINSIZE", Num(100)},
      {u"TRANSMIT_WINSIZE", Num(nan), k_ATTRIBUTE_TYPE, u"TRANSMIT_WINSIZE", Num(10)},
      {u"TRANSMIT_WINSIZE", Flag(true), k_ATTRIBUTE_TYPE, u"TRANSMIT_WINSIZE", Num(10)},
      {u"RECEIVE_WINSIZE", Num(20), 0, u"RECEIVE_WINSIZE", Num(20)},
      {u"RECEIVE_WINSIZE", Num(20), 0, u"TRANSMIT_WINSIZE", Num(10)},
      {u"Kovra_Ping_Timeout", Num(2500), 0, u"KOVRA_PING_TIMEOUT", Num(2500)},
      {u"KOVRA_PING_TIMEOUT", Num(5000000), 0, u"KOVRA_PING_TIMEOUT", Num(4294967)},
      {u"KOVRA_PING_TIMEOUT", Num(nan), k_ATTRIBUTE_TYPE, u"KOVRA_PING_TIMEOUT", Num(10000)},
      {u"KOVRA_DISCONNECT_TIMEOUT", Num(0), 0, u"KOVRA_DISCONNECT_TIMEOUT", Num(0)},
      {u"KOVRA_DISCONNECT_TIMEOUT", Num(5), 0, u"KOVRA_DISCONNECT_TIMEOUT", Num(10)},
      {u"KOVRA_DISCONNECT_TIMEOUT", Num(3000), 0, u"KOVRA_DISCONNECT_TIMEOUT", Num(3000)},
      {u"KOVRA_DISCONNECT_TIMEOUT", Num(2e6), 0, u"KOVRA_DISCONNECT_TIMEOUT", Num(1800000)},
      {u"KOVRASOCK_COALESCING", Flag(false), 0, u"KOVRASOCK_COALESCING", Flag(false)},
      {u"KOVRASOCK_COALESCING", Num(1), k_ATTRIBUTE_TYPE, u"kovrasock_coalescing", Flag(true)},
      {u"NO_SUCH_ATTRIBUTE", Num(1), k_UNKNOWN_ATTRIBUTE, u"KOVRA_DISCONNECT_TIMEOUT", Num(10000)},
  };
  for (auto const& c : cases) {
    Quiet q;
    WatchedSocket* a = q.Open(false);
    WatchedSocket* b = q.Open(false);  // shares the stream: it sees what a sets
    VarData const value = Make(c.set);
    EXPECT_EQ(a->SetAttribute(c.name, &value), c.setResult);
    VarData got;
    ASSERT_EQ(b->GetAttribute(c.readName, &got), 0);
    if (c.read.kind == Value::Double) {
      double d = -1;
      ASSERT_TRUE(got.GetDouble(d));
      EXPECT_EQ(d, c.read.d);
    } else {
      // Starts as the opposite of what is expected, so a GetBool that wrote nothing would fail; d
      // = -1 does the same for numbers.
      bool f = !c.read.b;
      ASSERT_TRUE(got.GetBool(f));
      EXPECT_EQ(f, c.read.b);
    }
    a->Release();
    b->Release();
  }
  // The stream's own units: microseconds for the keepalive, saturated rather than wrapped.
  Quiet q;
  WatchedSocket* a = q.Open(false);
  VarData v;
  v.SetDouble(2500);
  a->SetAttribute(u"KOVRA_PING_TIMEOUT", &v);
  EXPECT_EQ(q.s->KeepaliveInterval(), 2500000u);
  // 4294968 ms are 4294968000 microseconds, 704 more than 32 bits can count. Wrapped, the
  // keepalive would come every 704 microseconds; saturated, it stays at the longest interval.
  v.SetDouble(4294968);
  a->SetAttribute(u"KOVRA_PING_TIMEOUT", &v);
  EXPECT_EQ(q.s->KeepaliveInterval(), 0xFFFFFFFFu);
  VarData got;
  EXPECT_EQ(a->GetAttribute(u"NO_SUCH", &got), k_UNKNOWN_ATTRIBUTE);
  a->Release();
}

TEST(KovraSocket, WithoutAStreamOnlyTheHostAddressIsKnown) {
  qx::test::VirtualClock clock;
  auto* socket = new WatchedSocket(false);
  for (char16_t const* name :
       {u"KOVRA_PING_TIMEOUT", u"KOVRA_DISCONNECT_TIMEOUT", u"KOVRASOCK_COALESCING", u"TRANSMIT_WINSIZE",
        u"RECEIVE_WINSIZE"}) {
    VarData v;
    // A number is the wrong type for KOVRASOCK_COALESCING, yet that name must also answer
    // k_NO_STREAM: the stream is checked before the type.
    v.SetDouble(1);
    EXPECT_EQ(socket->SetAttribute(name, &v), k_NO_STREAM);
    EXPECT_EQ(socket->GetAttribute(name, &v), k_NO_STREAM);
  }
  qx::kel::AutoBuffer value;
  for (char16_t const* key : {u"PEER_IP_ADDRESS", u"HOST_UDP_PORT", u"PEER_UDP_PORT", u"ROUND_TRIP_TIME"}) {
    // Filled afresh for each key, to show that a key without a value empties the caller's buffer
    // and doesn't leave old bytes behind.
    value = Buffer({1, 2});
    EXPECT_EQ(socket->GetInfo(key, value), 0);
    EXPECT_EQ(value.size(), 0u);
  }
  // GetInfo answers 1 for found and 0 for not found, unlike the attribute calls, where 0 is
  // success.
  EXPECT_EQ(socket->GetInfo(u"HOST_IP_ADDRESS", value), 1);
  EXPECT_EQ(value.size(), 4u);
  socket->Release();
}

// Addresses and ports most significant byte first, the round-trip time little-endian.
TEST(KovraSocket, Information) {
  in_addr host{};
  host.s_addr = GetHostIPAddress();
  unsigned h[4] = {};
  // inet_ntoa prints the address in network order, so h[0] is the most significant byte on any
  // machine. The expected bytes thus don't depend on the byte order of the host.
  ASSERT_EQ(sscanf(inet_ntoa(host), "%u.%u.%u.%u", &h[0], &h[1], &h[2], &h[3]), 4);
  struct Case {
    char16_t const* key;
    int32_t result;
    Bytes bytes;
  };
  // Keys are matched by exact case here, unlike attribute names, and a null key counts as unknown.
  // 6200 is 0x1838, sent as 18 38, while 10000 is 0x2710, sent low byte first as 10 27 00 00. An
  // unopened endpoint still counts as found, with port 0.
  Case const cases[] = {
      {u"HOST_IP_ADDRESS", 1, {uint8_t(h[0]), uint8_t(h[1]), uint8_t(h[2]), uint8_t(h[3])}},
      {u"PEER_IP_ADDRESS", 1, {0x7F, 0x00, 0x00, 0x01}},  // 127.0.0.1
      {u"PEER_UDP_PORT", 1, {0x18, 0x38}},                // 6200
      {u"HOST_UDP_PORT", 1, {0x00, 0x00}},                // the endpoint was never opened
      {u"ROUND_TRIP_TIME", 1, {0x10, 0x27, 0x00, 0x00}},  // 10000 microseconds
      {u"peer_ip_address", 0, {}},
      {u"NO_SUCH_KEY", 0, {}},
      {nullptr, 0, {}},
  };
  Quiet q;
  WatchedSocket* socket = q.Open(false);
  for (auto const& c : cases) {
    // The two old bytes must be gone afterwards in every case: a found value replaces them instead
    // of being appended, and an unknown key leaves the buffer empty.
    qx::kel::AutoBuffer value = Buffer({0xAA, 0xBB});
    EXPECT_EQ(socket->GetInfo(c.key, value), c.result);
    EXPECT_EQ(Contents(value), c.bytes);
  }
  socket->Release();
}

}  // namespace
