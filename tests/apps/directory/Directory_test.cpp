// The directory application's handling of requests: registrations and removals only from this
// host and only by their owner, synchronisation and lists in both forms, lists sent again to
// every browser when the entries change; owners that stop answering probes, entries that expire
// or come back from the state file, and browsers whose window stays shut.
#include "apps/directory/Directory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "qx/kel/ResultCodes.h"
#include "apps/directory/fake_noblock_socket.h"
#include "support/clock.h"

namespace {

using namespace qx::kel;
using Bytes = std::vector<uint8_t>;
using qx::test::FakeNoBlockSocket;

bool LoopbackOnly(uint32_t address) { return (ntohl(address) >> 24) == 127; }

void Utf16z(Bytes& b, char const* s) {
  for (; *s; ++s) b.insert(b.end(), {uint8_t(*s), 0});
  b.insert(b.end(), {0, 0});
}
void Counted(Bytes& b, char const* s) {
  uint32_t n = uint32_t(strlen(s));
  b.insert(b.end(), {uint8_t(n), 0, 0, 0});
  b.insert(b.end(), s, s + n);
}
// Old-form entry, value strings empty, no data.
Bytes Old(char const* name, char const* type, uint16_t port) {
  Bytes b;
  Utf16z(b, name);
  Utf16z(b, type);
  b.insert(b.end(), {uint8_t(port >> 8), uint8_t(port)});
  Utf16z(b, "");
  Utf16z(b, "");
  b.insert(b.end(), {0, 0, 0, 0});
  return b;
}
// New-form entry with one port, value strings empty, no data.
Bytes New(char const* name, char const* type, uint16_t slot, uint16_t port) {
  Bytes b;
  Counted(b, name);
  Counted(b, type);
  Counted(b, "");
  Counted(b, "");
  b.insert(b.end(), {1, 0, uint8_t(slot), 0, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0});
  return b;
}
Bytes Cat(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Peer {
  FakeNoBlockSocket socket;
  IKovraSocketReceiver* receiver = nullptr;

  Peer(kvdirectory::Directory& directory, Bytes address, uint16_t port) {
    socket.info["PEER_IP_ADDRESS"] = address;
    socket.info["PEER_UDP_PORT"] = {uint8_t(port >> 8), uint8_t(port)};
    EXPECT_EQ(directory.NewConnection(&socket, &receiver), S_OK);
    socket.receiver = receiver;
  }
  ~Peer() {
    if (receiver != nullptr) receiver->Release();
  }
  // Sends one request; answers what the directory sent back to this peer for it.
  Bytes Ask(Bytes const& request) {
    size_t const before = socket.sent.size();
    qx::kel::AutoBuffer m;
    m.append(request.data(), request.size());
    receiver->Receive(m);
    return socket.sent.size() > before ? socket.sent[before] : Bytes{};
  }
};

// Records the probes the directory sends; the test plays the answers.
struct FakeLink : kvdirectory::ProbeLink {
  std::vector<Datagram> probes;
  bool full = false;  // the socket has no room: nothing leaves
  std::vector<bool> Send(std::vector<Datagram> const& p) override {
    if (!full) probes.insert(probes.end(), p.begin(), p.end());
    return std::vector<bool>(p.size(), !full);
  }
  std::vector<Datagram> Wait(uint32_t) override { return {}; }
  void Wake() override {}
  // The answer of the endpoint at port (127.0.0.1) to the last probe it was sent.
  std::vector<Datagram> AnswerFrom(uint16_t port) const {
    for (auto it = probes.rbegin(); it != probes.rend(); ++it) {
      if (it->to.port != port) continue;
      Datagram a{};
      a.to = it->to;
      uint8_t const answer[6] = {0xFE, 0x00, it->bytes[2], it->bytes[3], 0x00, 0x01};
      std::copy(answer, answer + 6, a.bytes);
      a.length = 6;
      return {a};
    }
    return {};
  }
};

Bytes const kOk = {0x00};
Bytes const kDenied = {0xFF, 0x19, 0x70, 0xBC, 0x8A};
Bytes const kBad = {0xFF, 0x01, 0x00, 0xBC, 0x8A};
Bytes const kNotFound = {0xFF, 0x05, 0x00, 0xBC, 0x8A};

Bytes const kTaken = {0xFF, 0x09, 0x70, 0xBC, 0x8A};

class DirectoryTest : public ::testing::Test {
 protected:
  Peer& NewPeer(Bytes address, uint16_t port = 5000) {
    return peers_.emplace_back(directory_, std::move(address), port);
  }
  // Moves the clock and runs one pass of the directory's thread with the answers given.
  void Pass(uint64_t ms, std::vector<kvdirectory::ProbeLink::Datagram> const& answers = {}) {
    clock_.advanceMs(ms);
    directory_.Step(link_, answers);
  }
  // Passes of a second each for the time given, the endpoints at the ports answering each probe.
  void Seconds(int seconds, std::vector<uint16_t> const& answering = {}) {
    for (int i = 0; i < seconds; ++i) {
      directory_.Step(link_, {});
      std::vector<kvdirectory::ProbeLink::Datagram> answers;
      for (uint16_t port : answering) {
        auto a = link_.AnswerFrom(port);
        answers.insert(answers.end(), a.begin(), a.end());
      }
      Pass(1000, answers);
    }
  }

  qx::test::VirtualClock clock_;
  FakeLink link_;
  // The directory goes first: it lets go of the peers' sockets.
  std::deque<Peer> peers_;
  kvdirectory::Directory directory_{&LoopbackOnly};
};

TEST_F(DirectoryTest, SynchronisationAndEmptyLists) {
  Peer& browser = NewPeer({10, 0, 0, 9});
  EXPECT_EQ(browser.Ask({0xFD, 0x04, 0x01, 0x02, 0x03, 0x04}), (Bytes{0xFE, 0x00, 0x03}));
  EXPECT_EQ(browser.Ask({0x04}), (Bytes{0x84}));
  EXPECT_EQ(browser.Ask({0x18, 0x00}), (Bytes{0x8E, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(browser.Ask({0x42}), kBad);
  EXPECT_EQ(browser.Ask({}), Bytes{});
}

TEST_F(DirectoryTest, RequestsFromThisHostOnly) {
  Peer& local = NewPeer({127, 0, 1, 1});
  Peer& remote = NewPeer({10, 0, 0, 9});
  Peer& unknown = NewPeer({});  // no address to be had
  for (Peer* p : {&remote, &unknown}) {
    EXPECT_EQ(p->Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kDenied);
    EXPECT_EQ(p->Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 2, 80))), kDenied);
  }
  EXPECT_EQ(directory_.EntryCount(), 0u);
  EXPECT_EQ(local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kOk);
  EXPECT_EQ(remote.Ask(Cat({0x02}, Old("Svc", "PROCESS", 6001))), kDenied);
  EXPECT_EQ(directory_.EntryCount(), 1u);
}

TEST_F(DirectoryTest, EntriesComeBackAsRegisteredAndLeaveOnlyByTheirOwner) {
  Peer& local = NewPeer({127, 0, 0, 1});
  EXPECT_EQ(local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kOk);
  EXPECT_EQ(local.Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 3, 80))), kOk);
  // Keys ignore case; entries are listed in key order.
  EXPECT_EQ(local.Ask({0x18, 0x00}),
            Cat(Cat({0x8E, 0x00, 2, 0, 0, 0}, New("Svc", "PROCESS", 1, 6001)), New("Web", "HTTP", 3, 80)));
  EXPECT_EQ(local.Ask({0x04}), Cat(Cat({0x84}, Old("Svc", "PROCESS", 6001)), Old("Web", "HTTP", 0)));

  struct Case {
    Bytes request;
    Bytes answer;
    size_t left;
  } const cases[] = {
      {Cat({0x02}, Old("svc", "process", 6002)), kDenied, 2},       // another endpoint's port
      {Cat({0x17, 0x00}, New("Web", "HTTP", 2, 80)), kDenied, 2},    // another slot
      {Cat({0x02}, Old("Nobody", "PROCESS", 6001)), kNotFound, 2},
      {{0x01, 'S', 0}, kBad, 2},                                      // cut short
      {{0x16}, kBad, 2},
      {Cat({0x02}, Old("SVC", "Process", 6001)), kOk, 1},
      {Cat({0x17, 0x00}, New("Web", "HTTP", 3, 80)), kOk, 0},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(local.Ask(c.request), c.answer) << int(&c - cases);
    EXPECT_EQ(directory_.EntryCount(), c.left) << int(&c - cases);
  }
}

TEST_F(DirectoryTest, ReRegistrationReplacesTheEntry) {
  Peer& local = NewPeer({127, 0, 0, 1});
  EXPECT_EQ(local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kOk);
  EXPECT_EQ(local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6007))), kOk);
  EXPECT_EQ(local.Ask({0x04}), Cat({0x84}, Old("Svc", "PROCESS", 6007)));
  EXPECT_EQ(local.Ask(Cat({0x02}, Old("Svc", "PROCESS", 6001))), kDenied);
}

TEST_F(DirectoryTest, BrowsersGetTheWholeListOnEveryChange) {
  Peer& oldBrowser = NewPeer({10, 0, 0, 9});
  Peer& newBrowser = NewPeer({10, 0, 0, 8});
  Peer& quiet = NewPeer({10, 0, 0, 7});  // never asked for a list
  Peer& local = NewPeer({127, 0, 0, 1});
  oldBrowser.Ask({0x04});
  newBrowser.Ask({0x18, 0x00});
  quiet.Ask({0xFD, 0x04, 0x01, 0x02, 0x03, 0x04});
  size_t const quietBefore = quiet.socket.sent.size();

  local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001)));
  EXPECT_EQ(oldBrowser.socket.lastSent(), Cat({0x84}, Old("Svc", "PROCESS", 6001)));
  EXPECT_EQ(newBrowser.socket.lastSent(), Cat({0x8E, 0x00, 1, 0, 0, 0}, New("Svc", "PROCESS", 1, 6001)));
  local.Ask(Cat({0x02}, Old("Svc", "PROCESS", 6001)));
  EXPECT_EQ(oldBrowser.socket.lastSent(), (Bytes{0x84}));
  EXPECT_EQ(newBrowser.socket.lastSent(), (Bytes{0x8E, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(quiet.socket.sent.size(), quietBefore);

  // A refused request changes nothing and sends no list.
  size_t const before = oldBrowser.socket.sent.size();
  oldBrowser.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001)));
  EXPECT_EQ(oldBrowser.socket.sent.size(), before + 1);

  // A closed connection is sent nothing more and is let go.
  oldBrowser.receiver->Status(KOVRA_STATE_CLOSED, 0, 0);
  local.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001)));
  EXPECT_EQ(oldBrowser.socket.sent.size(), before + 1);
  directory_.Close();
  EXPECT_EQ(oldBrowser.socket.refs, 1u);
  EXPECT_EQ(local.socket.refs, 1u);
}

// The module may still hold a connection's receiver, and call it, once the directory is closed
// and gone: the calls do nothing, and a closed directory takes no new connection.
TEST(DirectoryLifetime, ReceiversHeldPastTheDirectoryDoNothing) {
  auto directory = std::make_unique<kvdirectory::Directory>(&LoopbackOnly);
  Peer peer(*directory, Bytes{127, 0, 0, 1}, 5000);
  ASSERT_EQ(peer.Ask({0x04}), (Bytes{0x84}));
  directory->Close();
  FakeNoBlockSocket late;
  IKovraSocketReceiver* receiver = nullptr;
  EXPECT_EQ(directory->NewConnection(&late, &receiver), E_FAIL);
  EXPECT_EQ(receiver, nullptr);
  EXPECT_FALSE(directory->Start());
  directory.reset();

  size_t const sent = peer.socket.sent.size();
  uint8_t const listRequest = 0x04;
  qx::kel::AutoBuffer request;
  request.append(&listRequest, 1);
  peer.receiver->Receive(request);
  peer.receiver->Status(KOVRA_STATE_CLOSED, 0, 0);
  EXPECT_EQ(peer.socket.sent.size(), sent);
}

// Another endpoint of this host can neither replace nor remove an entry while its owner's
// endpoint answers probes; once the owner has been silent for a while, it can.
TEST_F(DirectoryTest, EntriesBelongToTheEndpointThatRegisteredThem) {
  Peer& owner = NewPeer({127, 0, 0, 1}, 5000);
  Peer& other = NewPeer({127, 0, 0, 1}, 5001);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kOk);
  ASSERT_EQ(owner.Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 2, 80))), kOk);
  qx::kel::AutoBuffer const before = directory_.ListMessage(true);
  Bytes const listed(before.data(), before.data() + before.size());

  // The Kovra name lives while its ads manager (6001) answers, the other entry while its owner
  // (5000) does; both answer through this stretch.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(other.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6002))), kTaken);
    EXPECT_EQ(other.Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 2, 81))), kTaken);
    EXPECT_EQ(other.Ask(Cat({0x02}, Old("Svc", "PROCESS", 6001))), kDenied);
    EXPECT_EQ(other.Ask(Cat({0x17, 0x00}, New("Web", "HTTP", 2, 80))), kDenied);
    Seconds(5, {6001, 5000});
  }
  qx::kel::AutoBuffer now = directory_.ListMessage(true);
  EXPECT_EQ(Bytes(now.data(), now.data() + now.size()), listed);

  // The owner's process is gone: neither endpoint answers any more.
  Seconds(3);
  EXPECT_EQ(other.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6002))), kOk);
  EXPECT_EQ(other.Ask(Cat({0x17, 0x00}, New("Web", "HTTP", 2, 80))), kOk);
  EXPECT_EQ(other.Ask({0x04}), Cat({0x84}, Old("Svc", "PROCESS", 6002)));
  // The entry is the new owner's now: the old one cannot take it back while it answers.
  Seconds(1, {6002});
  EXPECT_EQ(owner.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kTaken);
  EXPECT_EQ(owner.Ask(Cat({0x02}, Old("Svc", "PROCESS", 6002))), kDenied);
}

// Probes: FD 00 and a token, one per endpoint the entries depend on, once a second, only to the
// addresses that registered; answers count only from the endpoint probed with its token.
TEST_F(DirectoryTest, ProbesGoOnlyToTheEndpointsTheEntriesDependOn) {
  Peer& owner = NewPeer({127, 0, 0, 1}, 5000);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Svc", "PROCESS", 6001))), kOk);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Alias", "PROCESS", 6001))), kOk);
  ASSERT_EQ(owner.Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 2, 80))), kOk);
  Pass(0);
  ASSERT_EQ(link_.probes.size(), 2u);
  std::set<uint16_t> ports;
  for (auto const& p : link_.probes) {
    ports.insert(p.to.port);
    EXPECT_EQ(p.to.address, htonl(INADDR_LOOPBACK));
    ASSERT_EQ(p.length, 4u);
    EXPECT_EQ(p.bytes[0], 0xFD);
    EXPECT_EQ(p.bytes[1], 0x00);
  }
  EXPECT_EQ(ports, (std::set<uint16_t>{5000, 6001}));
  Pass(500);
  EXPECT_EQ(link_.probes.size(), 2u) << "not before a second has passed";

  // Answers with another token, from another port or of another length keep nothing alive.
  for (int i = 0; i < 12; ++i) {
    std::vector<kvdirectory::ProbeLink::Datagram> forged = link_.AnswerFrom(6001);
    forged[0].bytes[2] ^= 0x5A;
    auto wrongPort = link_.AnswerFrom(6001);
    wrongPort[0].to.port = 6009;
    auto longer = link_.AnswerFrom(6001);
    longer[0].length = 7;
    Pass(1000, {forged[0], wrongPort[0], longer[0]});
  }
  EXPECT_EQ(directory_.EntryCount(), 1u) << "only the entry that is not a Kovra name is left";
}

TEST_F(DirectoryTest, KovraNamesExpireWhenTheirAdsManagerStopsAnswering) {
  Peer& owner = NewPeer({127, 0, 0, 1}, 5000);
  Peer& browser = NewPeer({10, 0, 0, 9}, 5000);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Gone", "PROCESS", 6001))), kOk);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Live", "PROCESS", 6002))), kOk);
  ASSERT_EQ(owner.Ask(Cat({0x16, 0x00}, New("Web", "HTTP", 2, 80))), kOk);
  browser.Ask({0x18, 0x00});
  size_t const lists = browser.socket.sent.size();

  Seconds(9, {6002});
  EXPECT_EQ(directory_.EntryCount(), 3u);
  EXPECT_EQ(browser.socket.sent.size(), lists);
  Seconds(2, {6002});
  EXPECT_EQ(directory_.EntryCount(), 2u);
  ASSERT_EQ(browser.socket.sent.size(), lists + 1);
  EXPECT_EQ(browser.socket.lastSent(),
            Cat(Cat({0x8E, 0x00, 2, 0, 0, 0}, New("Live", "PROCESS", 1, 6002)), New("Web", "HTTP", 2, 80)));
  // Entries that are not Kovra names stay as registered, answered or not.
  Seconds(30);
  EXPECT_EQ(browser.socket.lastSent(), Cat({0x8E, 0x00, 1, 0, 0, 0}, New("Web", "HTTP", 2, 80)));
}

// The directory's own socket may have no room (its host is flooded): silence while no probe can
// leave is not the service's, and it stays listed; once probes leave again, silence counts.
TEST_F(DirectoryTest, AProbeThatCouldNotBeSentDoesNotCountAsUnanswered) {
  Peer& owner = NewPeer({127, 0, 0, 1}, 5000);
  ASSERT_EQ(owner.Ask(Cat({0x01}, Old("Live", "PROCESS", 6002))), kOk);
  Seconds(2, {6002});
  link_.full = true;
  Seconds(20);
  EXPECT_EQ(directory_.EntryCount(), 1u);
  link_.full = false;
  Seconds(9);
  EXPECT_EQ(directory_.EntryCount(), 1u);
  Seconds(3);
  EXPECT_EQ(directory_.EntryCount(), 0u);
}

// Entries read from the state file: Kovra names are listed once their ads manager answers and
// dropped when it does not; other entries are kept; owners that are not of this host are skipped.
TEST_F(DirectoryTest, StoredEntriesComeBackOnlyWhileTheirServiceRuns) {
  auto stored = [](char16_t const* name, uint16_t port, bool kovra, uint32_t address = htonl(INADDR_LOOPBACK)) {
    kvdirectory::StoredEntry e;
    e.name = AdsString(name);
    e.type = AdsString(u"PROCESS");
    e.value.setSlot(kovra ? 1 : 2, port);
    e.owner = {address, 5000};
    e.kovra = kovra;
    return e;
  };
  directory_.Restore({stored(u"Live", 6001, true), stored(u"Dead", 6002, true), stored(u"Web", 80, false),
                      stored(u"Far", 6003, true, htonl(0x0A000009))});
  Peer& browser = NewPeer({10, 0, 0, 9});
  EXPECT_EQ(browser.Ask({0x04}), Cat({0x84}, Old("Web", "PROCESS", 0)));
  Pass(0);
  for (auto const& p : link_.probes) EXPECT_EQ(p.to.address, htonl(INADDR_LOOPBACK));
  Pass(10, link_.AnswerFrom(6001));
  EXPECT_EQ(browser.socket.lastSent(), Cat(Cat({0x84}, Old("Live", "PROCESS", 6001)), Old("Web", "PROCESS", 0)));
  EXPECT_EQ(directory_.Snapshot().size(), 3u);
  Seconds(3, {6001});
  EXPECT_EQ(directory_.Snapshot().size(), 2u);
  EXPECT_EQ(directory_.EntryCount(), 2u);
}

// Nothing waits for a browser's window: the others are answered at once, the browser gets the
// latest list once its window opens, and a window shut for the disconnect time-out ends it.
TEST_F(DirectoryTest, ABrowserWithAShutWindowHoldsUpNothing) {
  Peer& stuck = NewPeer({10, 0, 0, 9});
  Peer& slow = NewPeer({10, 0, 0, 8});
  Peer& browser = NewPeer({10, 0, 0, 7});
  Peer& owner = NewPeer({127, 0, 0, 1});
  for (Peer* p : {&stuck, &slow, &browser}) EXPECT_EQ(p->Ask({0x04}), (Bytes{0x84}));
  stuck.socket.window = 0;
  slow.socket.window = 0;

  EXPECT_EQ(owner.Ask(Cat({0x01}, Old("One", "PROCESS", 6001))), kOk);
  EXPECT_EQ(owner.Ask(Cat({0x01}, Old("Two", "PROCESS", 6002))), kOk);
  EXPECT_EQ(browser.socket.lastSent(), Cat(Cat({0x84}, Old("One", "PROCESS", 6001)), Old("Two", "PROCESS", 6002)));
  EXPECT_EQ(stuck.socket.sent.size(), 1u);

  // The slow browser's window takes a few bytes now and then: it stays, and gets only the list
  // as it stood when its turn came, then the latest one.
  for (int i = 0; i < 15; ++i) {
    slow.socket.window = 4;
    Seconds(1, {6001, 6002});
  }
  slow.socket.window = INT64_MAX;
  Pass(0);
  ASSERT_EQ(slow.socket.sent.size(), 3u);
  EXPECT_EQ(slow.socket.sent[1], Cat({0x84}, Old("One", "PROCESS", 6001)));
  EXPECT_EQ(slow.socket.sent[2], browser.socket.lastSent());
  EXPECT_EQ(slow.socket.disconnects, 0);

  // The stuck one's window has been shut all along: it is dropped and sent nothing more.
  EXPECT_EQ(stuck.socket.disconnects, 1);
  stuck.socket.window = INT64_MAX;
  EXPECT_EQ(owner.Ask(Cat({0x02}, Old("One", "PROCESS", 6001))), kOk);
  Pass(0);
  EXPECT_EQ(stuck.socket.sent.size(), 1u);
  for (Peer* p : {&stuck, &slow, &browser, &owner}) EXPECT_EQ(p->socket.blockingSends, 0);
}

// A browser whose window opens again gets the list as it is then, once.
TEST_F(DirectoryTest, AWindowThatOpensAgainGetsTheLatestListOnce) {
  Peer& browser = NewPeer({10, 0, 0, 9});
  Peer& owner = NewPeer({127, 0, 0, 1});
  EXPECT_EQ(browser.Ask({0x18, 0x00}), (Bytes{0x8E, 0x00, 0, 0, 0, 0}));
  browser.socket.window = 0;
  for (char const* name : {"A", "B", "C"}) EXPECT_EQ(owner.Ask(Cat({0x01}, Old(name, "PROCESS", 6001))), kOk);
  Pass(2000, link_.AnswerFrom(6001));
  browser.socket.window = INT64_MAX;
  Pass(20);
  ASSERT_EQ(browser.socket.sent.size(), 3u);  // the first list, the one under way, the latest
  EXPECT_EQ(browser.socket.sent[2], Cat(Cat(Cat({0x8E, 0x00, 3, 0, 0, 0}, New("A", "PROCESS", 1, 6001)),
                                            New("B", "PROCESS", 1, 6001)),
                                        New("C", "PROCESS", 1, 6001)));
}

// A peer that keeps asking without ever taking anything is disconnected.
TEST_F(DirectoryTest, APeerThatNeverReadsIsNotKeptForever) {
  Peer& greedy = NewPeer({10, 0, 0, 9});
  greedy.socket.window = 0;
  for (int i = 0; i < 100; ++i) greedy.Ask({0xFD, 0x04, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(greedy.socket.disconnects, 0) << "not from inside its own call";
  Pass(0);
  EXPECT_EQ(greedy.socket.disconnects, 1);
}

}  // namespace

// One owner fills its share and is refused past it (a new name, or one taken over from a silent
// owner); it may still replace its own entries, and a second owner registers as before.
TEST_F(DirectoryTest, OneOwnerHoldsAtMostItsShareOfTheEntries) {
  Bytes const kFull = {0xFF, 0x07, 0x70, 0xBC, 0x8A};
  Peer& greedy = NewPeer({127, 0, 0, 1}, 5000);
  Peer& other = NewPeer({127, 0, 0, 1}, 5001);
  Peer& gone = NewPeer({127, 0, 0, 1}, 5002);
  ASSERT_EQ(gone.Ask(Cat({0x16, 0x00}, New("Left", "T", 2, 90))), kOk);
  for (size_t i = 0; i < kvdirectory::k_MAX_ENTRIES_PER_OWNER; ++i) {
    std::string const name = "S" + std::to_string(i);
    ASSERT_EQ(greedy.Ask(Cat({0x16, 0x00}, New(name.c_str(), "T", 2, 80))), kOk) << i;
  }
  EXPECT_EQ(greedy.Ask(Cat({0x16, 0x00}, New("OneMore", "T", 2, 80))), kFull);
  EXPECT_EQ(greedy.Ask(Cat({0x01}, Old("Kovra", "PROCESS", 6001))), kFull);
  EXPECT_EQ(greedy.Ask(Cat({0x16, 0x00}, New("S0", "T", 2, 81))), kOk);
  Seconds(4, {5000, 5001});  // the owner of "Left" no longer answers
  EXPECT_EQ(greedy.Ask(Cat({0x16, 0x00}, New("Left", "T", 2, 91))), kFull);
  EXPECT_EQ(other.Ask(Cat({0x16, 0x00}, New("Left", "T", 2, 92))), kOk);
  EXPECT_EQ(other.Ask(Cat({0x16, 0x00}, New("Mine", "T", 2, 93))), kOk);
  EXPECT_EQ(directory_.EntryCount(), kvdirectory::k_MAX_ENTRIES_PER_OWNER + 2);
  // A removal frees room for the next registration.
  EXPECT_EQ(greedy.Ask(Cat({0x17, 0x00}, New("S1", "T", 2, 80))), kOk);
  EXPECT_EQ(greedy.Ask(Cat({0x16, 0x00}, New("OneMore", "T", 2, 80))), kOk);
}
