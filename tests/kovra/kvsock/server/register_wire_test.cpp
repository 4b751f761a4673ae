// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// ctest: lock=udp6000
// ctest: timeout=120
// Registration over real connections: a directory that records each message it receives at
// port 2343, as the module's own connection to it delivers them, and answers as scripted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <deque>
#include <mutex>
#include <vector>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace qx::kel;
using Bytes = std::vector<uint8_t>;

// Records the registration messages of every connection and answers each with the next
// scripted answer (00 when none is left). Browsers of this host (the module's own view of its
// directory) are answered as a directory without entries would answer them.
class CapturingDirectory : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(lock_);
      Connection* c = new Connection(this, socket);
      connections_.push_back(c);
      c->AddRef();
      *receiver = c;
      hook.swap(onConnection);
    }
    if (hook) hook();  // on the directory endpoint's own thread
    return S_OK;
  }

  // Runs once, inside the next NewConnection.
  std::function<void()> onConnection;

  // The next registration or removal is answered so (nothing: not answered).
  void Script(Bytes answer) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back(std::move(answer));
  }
  std::vector<Bytes> Messages() {
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
  }
  void Drop() {
    std::lock_guard<std::mutex> g(lock_);
    for (Connection* c : connections_) c->Drop();
    connections_.clear();
  }

 private:
  class Connection final : public IKovraSocketReceiver {
   public:
    Connection(CapturingDirectory* d, IKovraSocket* s) : directory_(d), socket_(s) { s->AddRef(); }
    int32_t QueryInterface(_GUID const&, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
      uint32_t left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    void Receive(qx::kel::AutoBuffer& message) override {
      Bytes answer = directory_->Answer(Bytes(message.data(), message.data() + message.size()));
      if (!answer.empty()) socket_->Send(answer.data(), int32_t(answer.size()), 2000);
    }
    void Status(uint32_t, uint32_t, uint32_t) override {}
    void OnAccessTokenChange(IAccessToken const*) override {}
    void Drop() {
      socket_->Release();
      Release();
    }

   private:
    ~Connection() = default;
    CapturingDirectory* directory_;
    IKovraSocket* socket_;
    std::atomic<uint32_t> refs_{1};
  };

  Bytes Answer(Bytes message) {
    if (message.empty()) return {0xFF, 0x01, 0x00, 0xBC, 0x8A};
    if (message[0] == 0xFD) return {0xFE, 0x00, 0x03};
    if (message[0] == 0x04) return {0x84};
    if (message[0] == 0x18) return {0x8E, 0x00, 0, 0, 0, 0};
    std::lock_guard<std::mutex> g(lock_);
    messages_.push_back(std::move(message));
    if (answers_.empty()) return {0x00};
    Bytes answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  std::mutex lock_;
  std::vector<Connection*> connections_;
  std::vector<Bytes> messages_;
  std::deque<Bytes> answers_;
};

void Utf16z(Bytes& b, char const* s) {
  for (; *s; ++s) b.insert(b.end(), {uint8_t(*s), 0});
  b.insert(b.end(), {0, 0});
}
void Counted(Bytes& b, char const* s) {
  uint32_t n = uint32_t(strlen(s));
  b.insert(b.end(), {uint8_t(n), 0, 0, 0});
  b.insert(b.end(), s, s + n);
}

// Moves the clock a step at a time, letting the other threads run between steps, until done.
template <class Done>
bool AdvanceUntil(qx::test::VirtualClock& clock, Done done, uint32_t stepMs, int steps) {
  for (int i = 0; i < steps; ++i) {
    if (qx::test::spinUntil(done, 100)) return true;
    clock.advanceMs(stepMs);
  }
  return qx::test::spinUntil(done);
}

class RegistrationWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory of the test before may still be letting its port go.
    ASSERT_TRUE(WaitUntilPortFree(2343));
    IKovraAd* ad = nullptr;
    ASSERT_EQ(KovraAd::newKovraAd(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory_, ad), S_OK);
    directoryAd_ = ad;
  }
  void TearDown() override {
    // The directory's endpoint closes first, so that no connection arrives after the drop.
    if (directoryAd_ != nullptr) directoryAd_->Release();
    directory_.Drop();
    ShutdownMainEndpoint(clock_);
  }

  qx::test::VirtualClock clock_;
  CapturingDirectory directory_;
  IKovraAd* directoryAd_ = nullptr;
  raw_requester::TestPublisher publisher_;
};

TEST_F(RegistrationWire, EachRequestAsTheDirectoryReceivesIt) {
  unsigned char const data[] = {0xAB, 0xCD};
  IKovraAd* kovra = nullptr;
  ASSERT_EQ(KovraAd::newKovraAd(u"Svc", u"PROCESS", u"n", u"t", data, 2, &publisher_, kovra), S_OK);
  uint16_t const port = static_cast<KovraAd*>(kovra)->Value().slot[0];
  IKovraAd* nonKovra = nullptr;
  ASSERT_EQ(KovraAd::newNonKovraAd(u"Web", u"HTTP", u"", u"", {}, 2, 0x1F90, publisher_, nonKovra), S_OK);
  kovra->Release();
  nonKovra->Release();

  Bytes oldEntry;
  Utf16z(oldEntry, "Svc");
  Utf16z(oldEntry, "PROCESS");
  oldEntry.insert(oldEntry.end(), {uint8_t(port >> 8), uint8_t(port)});
  Utf16z(oldEntry, "n");
  Utf16z(oldEntry, "t");
  oldEntry.insert(oldEntry.end(), {2, 0, 0, 0, 0xAB, 0xCD});
  Bytes newEntry;
  Counted(newEntry, "Web");
  Counted(newEntry, "HTTP");
  Counted(newEntry, "");
  Counted(newEntry, "");
  newEntry.insert(newEntry.end(), {1, 0, 2, 0, 0x1F, 0x90, 0, 0, 0, 0});

  auto with = [](Bytes prefix, Bytes const& entry) {
    prefix.insert(prefix.end(), entry.begin(), entry.end());
    return prefix;
  };
  std::vector<Bytes> const expected = {with({0x01}, oldEntry), with({0x16, 0x00}, newEntry),
                                       with({0x02}, oldEntry), with({0x17, 0x00}, newEntry)};
  EXPECT_EQ(directory_.Messages(), expected);
}

TEST_F(RegistrationWire, RefusalFromTheDirectoryReachesTheAdvertiser) {
  directory_.Script({0xFF, 0x05, 0x40, 0x00, 0x80});
  IKovraAd* ad = reinterpret_cast<IKovraAd*>(1);
  EXPECT_EQ(KovraAd::newKovraAd(u"Svc", u"PROCESS", u"", u"", nullptr, 0, &publisher_, ad), E_FAIL);
  EXPECT_EQ(ad, nullptr);
  auto messages = directory_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0][0], 0x01);
  EXPECT_EQ(messages[1][0], 0x02) << "the refused name is taken back on the failure path";
  EXPECT_EQ(publisher_.refs, 0u);
}

TEST_F(RegistrationWire, SilentDirectoryFailsTheRegistrationInBoundedTime) {
  directory_.Script({});
  std::atomic<bool> done{false};
  int32_t rc = 0;
  IKovraAd* ad = reinterpret_cast<IKovraAd*>(1);
  std::thread host([&] {
    rc = KovraAd::newKovraAd(u"Svc", u"PROCESS", u"", u"", nullptr, 0, &publisher_, ad);
    done = true;
  });
  ASSERT_TRUE(qx::test::spinUntil([&] { return directory_.Messages().size() == 1; }));
  uint64_t const start = clock_.nowNs();
  // Time runs until the registration gives up; the removal that follows is answered at once.
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return done || directory_.Messages().size() >= 2; }, 1000, 30));
  EXPECT_TRUE(qx::test::spinUntil([&] { return done.load(); }));
  host.join();
  EXPECT_EQ(rc, KV_E_TIMEOUT);
  EXPECT_EQ(ad, nullptr);
  EXPECT_GE(clock_.nowNs() - start, uint64_t(directoryreg::REGISTER_TIMEOUT) * 1000000u);
  auto messages = directory_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1][0], 0x02);
  EXPECT_EQ(publisher_.refs, 0u);
}

TEST_F(RegistrationWire, AdvertisingFromTheDirectorysOwnThreadEnds) {
  std::atomic<bool> innerStarted{false};
  std::atomic<bool> inner{false};
  int32_t innerRc = 0;
  directory_.onConnection = [&] {
    innerStarted = true;
    IKovraAd* ad = nullptr;
    innerRc = KovraAd::newNonKovraAd(u"Inner", u"HTTP", u"", u"", {}, 2, 80, publisher_, ad);
    if (ad != nullptr) ad->Release();
    inner = true;
  };
  std::atomic<bool> outer{false};
  std::thread host([&] {
    IKovraAd* ad = nullptr;
    KovraAd::newNonKovraAd(u"Outer", u"HTTP", u"", u"", {}, 2, 81, publisher_, ad);
    if (ad != nullptr) ad->Release();
    outer = true;
  });
  ASSERT_TRUE(qx::test::spinUntil([&] { return innerStarted.load(); }));
  EXPECT_TRUE(AdvanceUntil(clock_, [&] { return inner && outer; }, 1000, 60));
  host.join();
  EXPECT_TRUE(Failed(innerRc)) << "its directory cannot answer while it waits";
}

}  // namespace
