#pragma once
// Two reliable streams joined by a simulated link, run in virtual time on the test's thread.
//
// Each side has an endpoint that is never opened (its datagrams are captured, never sent), one
// stream to the other side and one socket on it. The link drops, duplicates, delays and reorders
// datagrams from a seeded generator. Step() plays one tick: senders queue what the windows take,
// the streams transmit, the link delivers what is due, the streams deliver in order to their
// sockets, the retry timers run, and the virtual clock moves on.

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "support/clock.h"
#include "support/datagram_capture.h"

class RealSocket;

// Reaches the stream's fields for tests.
class DistributorTesting {
 public:
  static uint16_t SendBase(Distributor& d) { return d.sendBase_; }
  static uint16_t ReceiveBase(Distributor& d) { return d.receiveBase_; }
  static uint32_t Queued(Distributor& d) { return d.queued_; }
  static uint32_t Sent(Distributor& d) { return d.sent_; }
  static uint32_t Room(Distributor& d) { return d.room_; }
  static uint32_t PeerWindow(Distributor& d) { return d.peerWindow_; }
  static uint32_t InOrder(Distributor& d) { return d.inOrder_; }
  static uint32_t Stored(Distributor& d) { return d.stored_; }
  static uint32_t Kept(Distributor& d) { return d.kept_; }
  static uint32_t SendWindow(Distributor& d) { return d.sendWindow_; }
  static uint32_t ReceiveWindow(Distributor& d) { return d.receiveWindow_; }
  static uint32_t RetryInterval(Distributor& d) { return d.retryInterval_; }
  static uint32_t RetrySpent(Distributor& d) { return d.retrySpent_; }
  static uint32_t LowestSocketId(Distributor& d) { return d.lowestSocketId_; }
  static uint32_t HighestSocketId(Distributor& d) { return d.highestSocketId_; }
  static bool SocketIdInWindow(Distributor& d, uint32_t id) { return d.SocketIdInWindow(id); }
  static std::vector<PacketSlot>& SendRing(Distributor& d) { return d.sendRing_; }
  static std::vector<PacketSlot>& ReceiveRing(Distributor& d) { return d.receiveRing_; }
  static size_t ClosedListSize(Distributor& d) { return d.closedSockets_.size(); }
  static void SetTimeoutExchangePending(Distributor& d) { d.timeoutExchangePending_ = true; }
  static bool TakeToken(Distributor& d) { return d.windowToken_.tryWait(); }
  static void GiveToken(Distributor& d) { d.windowToken_.set(); }
  static uint32_t TokenWaiters(Distributor& d) { return d.windowToken_.waiterCount(); }
  static qx::kel::CriticalSection& SendLock(Distributor& d) { return d.sendLock_; }
  // A restart claim's probe runs and its answer has not come yet.
  static bool RestartProbeUnanswered(Distributor& d) {
    qx::kel::CriticalSectionLock send(d.sendLock_);
    return d.restartProbing_ && !d.restartAnswered_;
  }
  // Small messages left for the send lock's holder, not yet answered.
  static uint32_t WaitingSmallMessages(Distributor& d) {
    uint32_t n = 0;
    for (auto* r = d.coalesceRequests_.load(std::memory_order_acquire); r != nullptr; r = r->next) ++n;
    return n;
  }
  static void SetAnswerSpin(Distributor& d, uint64_t ns) { d.answerSpinNs_ = ns; }
  // Starts both sequence spaces at the given number (a fresh stream only).
  static void StartSequencesAt(Distributor& d, uint16_t sendBase, uint16_t receiveBase) {
    d.sendBase_ = sendBase;
    d.agreed_ = static_cast<uint16_t>(sendBase - 1);
    d.receiveBase_ = receiveBase;
  }
};

// A socket that keeps what the stream hands it.
class TestSocket : public KovraSocket {
 public:
  TestSocket(uint32_t ownId, uint32_t peerId, bool receiver = true) : KovraSocket(ownId, peerId, false), receiver_(receiver) {}

  bool HasReceiver() const override { return receiver_; }
  void Reset(int32_t code) override { resets.push_back(code); }
  qx::kel::StringBase<char16_t, char, char16_t> Service() override;

  struct Message {
    std::vector<uint8_t> bytes;
    bool urgent;
  };
  std::vector<Message> messages;
  std::vector<int32_t> resets;
  uint32_t reservedCapacity() const { return messageBuffer_.capacity(); }

 protected:
  void handOverMessage(bool urgent) override;

 private:
  bool receiver_;
};

// One stream on a quiet endpoint, with a capture of what it sends (for tests of the wire format
// and the timers). Needs a running virtual clock.
class StreamUnderTest {
 public:
  // unconfirmed: the stream of a peer that has not shown it receives.
  StreamUnderTest(uint16_t version, uint32_t window = 10, uint32_t peerStreamId = 0x0A0B0C0D,
                  bool unconfirmed = false);
  ~StreamUnderTest();
  Distributor& operator*() { return *stream_; }
  Distributor* operator->() { return stream_; }
  DatagramCapture& capture() { return capture_; }
  // Transmits what the window allows and answers every datagram sent since the last call.
  std::vector<std::vector<uint8_t>> Transmit();
  std::vector<std::vector<uint8_t>> Sent();
  // Feeds the stream an acknowledgement from the peer.
  void Ack(uint16_t acknowledged, uint16_t freeWindow, bool gap = false);
  // A socket on the stream with the given ids (owned by the stream test; detached at the end).
  TestSocket* AddSocket(uint32_t ownId, uint32_t peerId);
  void DeliverAll();

 private:
  DatagramCapture capture_;
  RealSocket* endpoint_;
  Distributor* stream_;
  std::vector<TestSocket*> sockets_;
};

// An endpoint that is never opened: the streams' datagrams go to the capture.
RealSocket* NewQuietEndpoint();
void ReleaseEndpoint(RealSocket* endpoint);

// A message of the given size whose bytes tell its side and index (the first byte is the index).
std::vector<uint8_t> PatternMessage(uint32_t side, uint32_t index, uint32_t size);

// One case of a table of runs over a lossy link: protocol version, window, the link's seed.
struct LossyCase {
  uint16_t version;
  uint32_t window;
  uint32_t seed;
};

struct LinkOptions {
  uint32_t seed = 1;
  uint32_t dropPercent = 0;
  uint32_t duplicatePercent = 0;
  uint32_t reorderPercent = 0;  // such datagrams get an extra delay of up to maxExtraDelayMs
  uint32_t delayMs = 1;         // one-way delay
  uint32_t maxExtraDelayMs = 20;
};

class LossyLink {
 public:
  // Needs a running virtual clock (qx::test::VirtualClock), which Step moves.
  LossyLink(uint16_t version, uint32_t window, LinkOptions const& options);
  ~LossyLink();

  Distributor& stream(int side) { return *sides_[side].stream; }
  TestSocket& socket(int side) { return *sides_[side].socket; }

  // Starts both directions' sequence numbers at the given value (before any traffic).
  void StartSequencesAt(uint16_t sequence) {
    for (auto& side : sides_) DistributorTesting::StartSequencesAt(*side.stream, sequence, sequence);
  }
  // Queues a message from one side's socket to the other side's socket.
  void Post(int side, std::vector<uint8_t> message);
  // One tick of tickMs virtual milliseconds.
  void Step(uint32_t tickMs = 1);
  // Steps until every posted message has been taken by its receiver and nothing is in flight,
  // or until limitMs of virtual time have passed; answers whether everything arrived.
  bool RunUntilDelivered(uint64_t limitMs);
  // Every posted message has been taken by its receiver and nothing is in flight.
  bool Delivered();
  // A side whose retry timer reported its peer lost has its socket reset with the lost
  // connection's code, as the endpoint's owner does; the link stops there.
  bool peerLost() const { return lost_; }
  int lostSide() const { return lostSide_; }
  uint64_t lostAtMs() const { return lostAtMs_; }
  // When a side's socket last took a new message (0: never).
  uint64_t lastArrivalMs(int side) const { return sides_[side].lastArrivalMs; }
  size_t posted(int side) const { return sides_[side].posted; }
  uint64_t nowMs() const { return nowMs_; }
  uint64_t datagramsSent() const { return datagrams_; }

 private:
  struct Side {
    RealSocket* endpoint = nullptr;
    Distributor* stream = nullptr;
    TestSocket* socket = nullptr;
    std::deque<std::vector<uint8_t>> outgoing;
    uint32_t cursor = 0;
    size_t posted = 0;
    uint64_t lastArrivalMs = 0;
  };
  struct InFlight {
    int to;
    std::vector<uint8_t> bytes;
  };

  void Flush(Side& side);
  int SideOf(RealSocket* endpoint) const;

  LinkOptions options_;
  Side sides_[2];
  DatagramCapture capture_;
  std::mt19937 random_;
  std::multimap<uint64_t, InFlight> inFlight_;  // by delivery time (virtual ms)
  uint64_t nowMs_ = 0;
  bool lost_ = false;
  int lostSide_ = -1;
  uint64_t lostAtMs_ = 0;
  uint64_t datagrams_ = 0;
};
