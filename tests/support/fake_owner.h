#pragma once
// An endpoint owner that records what its endpoint hands it.

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "kovra/kvsock/endpoint/realsock.h"

class FakeOwner : public IRealSocketReceiver {
 public:
  struct Datagram {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
  };
  struct Loss {
    Distributor* peer;
    int32_t code;
  };

  // Waits until every endpoint that took this owner has let it go (see WaitUntilLetGo).
  virtual ~FakeOwner();

  // Waits until the endpoints that took this owner have let it go and are destroyed: the last
  // reference of an endpoint may go on one of its own threads, which then hands its destruction
  // to another thread.
  void WaitUntilLetGo();

  void ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  void ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  void SockConnLost(Distributor* peer, qx::kel::StringBase<char16_t, char, char16_t> const& key, int32_t code) override;
  void ConnectionLost(Distributor* peer, int32_t code) override;
  void Lock() override;
  void Unlock() override;

  std::vector<Datagram> received();
  std::vector<Datagram> processed();
  std::vector<Loss> lost();
  int locks();
  int unlocks();
  // Waits (for work done on the endpoint's threads) until the condition holds; false on time-out.
  bool WaitFor(std::function<bool(FakeOwner&)> const& condition, int timeoutMs = 5000);

  // Hooks run inside ReceivePacket (on the endpoint's receive thread), ProcessPacket (on its
  // processing thread) and ConnectionLost; they may be set while the endpoint runs.
  void OnReceive(std::function<void(KovraPacket&, int)> hook);
  void OnProcess(std::function<void(KovraPacket&, int)> hook);
  void OnLost(std::function<void(Distributor*, int32_t)> hook);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Datagram> received_;
  std::vector<Datagram> processed_;
  std::vector<Loss> lost_;
  int locks_ = 0;
  int unlocks_ = 0;
  std::function<void(KovraPacket&, int)> onReceive_;
  std::function<void(KovraPacket&, int)> onProcess_;
  std::function<void(Distributor*, int32_t)> onLost_;
};
