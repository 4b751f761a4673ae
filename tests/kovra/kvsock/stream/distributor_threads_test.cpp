// ctest: threaded
// ctest: lock=udp6000
// Streams between two open endpoints on the loopback, driven by the endpoints' own threads,
// with several host threads sending on the same stream at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/module/UniqueId.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "support/clock.h"
#include "support/fake_owner.h"

namespace {

// Collects whole messages handed over on the endpoint's "ProcessPackets" thread.
class CollectingSocket : public KovraSocket {
 public:
  CollectingSocket(uint32_t ownId, uint32_t peerId) : KovraSocket(ownId, peerId, false) {}
  bool HasReceiver() const override { return true; }
  void Reset(int32_t) override {}
  qx::kel::StringBase<char16_t, char, char16_t> Service() override {
    return qx::kel::StringBase<char16_t, char, char16_t>(u"T/T");
  }
  bool WaitForMessages(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 protected:
  void handOverMessage(bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(messageBuffer_.data(), messageBuffer_.data() + messageBuffer_.size());
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> messages_;
};

std::vector<uint8_t> Message(uint32_t sender, uint32_t index, uint32_t size) {
  std::vector<uint8_t> m(size);
  for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(sender * 31 + index * 5 + i);
  return m;
}

TEST(DistributorThreads, ConcurrentSendersOnOneStreamEachKeepTheirOrder) {
  // Frozen time: nothing is retransmitted, so every datagram is one the senders queued.
  qx::test::VirtualClock clock;
  FakeOwner owners[2];
  RealSocket* endpoints[2];
  for (int i = 0; i < 2; ++i) {
    endpoints[i] = new RealSocket(false);
    ASSERT_EQ(endpoints[i]->Open(&owners[i], false, false), 0);
  }
  uint32_t const loopback = inet_addr("127.0.0.1");
  Distributor* streams[2];
  for (int i = 0; i < 2; ++i)
    streams[i] = endpoints[i]->FindOrCreateDistributor(loopback, htons(endpoints[1 - i]->OwnPort()), i == 1);
  for (int i = 0; i < 2; ++i) {
    streams[i]->SetPeerStreamId(streams[1 - i]->OwnId());
    streams[i]->SetPeerVersion(0x101);
  }
  // Two sockets per side: side 0's socket k talks to side 1's socket k.
  uint32_t ids[2][2];
  for (auto& side : ids)
    for (auto& id : side) id = NewUniqueId::next();
  CollectingSocket* sockets[2][2];
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 2; ++k) {
      sockets[i][k] = new CollectingSocket(ids[i][k], ids[1 - i][k]);
      streams[i]->AddSocket(sockets[i][k]);
    }

  uint32_t const count = 150;
  MultiWaitEvent abort(true, false);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 2; ++k)
      senders.emplace_back([&, i, k] {
        std::mt19937 random(i * 2 + k + 1);
        for (uint32_t n = 0; n < count; ++n) {
          uint32_t size = random() % 3 == 0 ? 1 + random() % 4000 : 1 + random() % 300;
          auto const m = Message(i * 2 + k, n, size);
          uint16_t sequence;
          ASSERT_EQ(streams[i]->Send(m.data(), size, ids[1 - i][k], &abort, 0xFFFFFFFFu, sequence, false), 0);
        }
      });
  for (auto& t : senders) t.join();
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 2; ++k) {
      CollectingSocket* receiver = sockets[1 - i][k];
      ASSERT_TRUE(receiver->WaitForMessages(count)) << i << k;
      auto const got = receiver->messages();
      ASSERT_EQ(got.size(), count);
      std::mt19937 random(i * 2 + k + 1);
      for (uint32_t n = 0; n < count; ++n) {
        uint32_t size = random() % 3 == 0 ? 1 + random() % 4000 : 1 + random() % 300;
        ASSERT_EQ(got[n], Message(i * 2 + k, n, size)) << i << k << " " << n;
      }
    }

  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      streams[i]->RemoveSocket(sockets[i][k]);
      sockets[i][k]->Unlock();
    }
    streams[i]->Release();
  }
  for (auto* e : endpoints) e->Close();
  for (auto* e : endpoints) e->Release();
}

}  // namespace
