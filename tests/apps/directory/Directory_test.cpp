// The directory application's handling of requests: registrations and removals only from this
// host and only by their owner, synchronisation and lists in both forms, lists sent again to
// every browser when the entries change.
#include "apps/directory/Directory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "qx/kel/ResultCodes.h"
#include "support/fake_kovra_socket.h"

namespace {

using namespace qx::kel;
using Bytes = std::vector<uint8_t>;
using qx::test::FakeKovraSocket;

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
  FakeKovraSocket socket;
  IKovraSocketReceiver* receiver = nullptr;

  Peer(kvdirectory::Directory& directory, Bytes address) {
    socket.info["PEER_IP_ADDRESS"] = address;
    EXPECT_EQ(directory.NewConnection(&socket, &receiver), S_OK);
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

Bytes const kOk = {0x00};
Bytes const kDenied = {0xFF, 0x19, 0x70, 0xBC, 0x8A};
Bytes const kBad = {0xFF, 0x01, 0x00, 0xBC, 0x8A};
Bytes const kNotFound = {0xFF, 0x05, 0x00, 0xBC, 0x8A};

class DirectoryTest : public ::testing::Test {
 protected:
  Peer& NewPeer(Bytes address) { return peers_.emplace_back(directory_, std::move(address)); }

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

}  // namespace
