#pragma once
// Sockets joined end to end without the connect machine: two endpoints on 127.0.0.1 whose
// streams to each other are made and joined directly (stream ids exchanged, protocol version
// settled), and pairs of sockets on those streams that know each other's ids and are opened as
// the accepting side opens a server socket (state 4, ready, connected).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "support/fake_owner.h"

class RealSocket;

// A socket with a fixed service key. A reset by the peer or the endpoint closes it, as it closes
// a server socket.
class PairSocket : public KovraSocket {
 public:
  explicit PairSocket(bool noBlock) : KovraSocket(0, noBlock) {}
  qx::kel::StringBase<char16_t, char, char16_t> Service() override;
  void Reset(int32_t code) override;
};

// Opens a socket on its stream: receiver (may be null), state 4, ready, attached, connected.
void OpenOnStream(PairSocket* socket, Distributor* stream, uint32_t peerSocketId, IKovraSocketReceiver* receiver);

// A receiver that records what it is handed. Not counted: it lives on the test's stack and
// outlives its sockets.
class RecordingReceiver : public IKovraSocketReceiver {
 public:
  struct StatusCall {
    uint32_t state;
    uint32_t error;
  };

  virtual ~RecordingReceiver() = default;
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  void Receive(qx::kel::AutoBuffer& message) override;
  void Status(uint32_t state, uint32_t error, uint32_t elapsedMs) override;
  void OnAccessTokenChange(IAccessToken const* token) override;

  std::vector<std::vector<uint8_t>> messages();
  size_t messageCount();
  std::vector<StatusCall> statuses();
  std::vector<IAccessToken const*> tokens();
  // Waits for the other threads' deliveries (a guard against a hang, not a timer).
  bool WaitForMessages(size_t count, int limitMs = 60000);
  bool WaitForStatus(uint32_t state, int limitMs = 10000);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> messages_;
  std::vector<StatusCall> statuses_;
  std::vector<IAccessToken const*> tokens_;
};

class EndpointPair {
 public:
  // Opens both endpoints (ports from 6000 up) and joins their streams under the version.
  explicit EndpointPair(uint16_t version);
  ~EndpointPair();
  EndpointPair(EndpointPair const&) = delete;
  EndpointPair& operator=(EndpointPair const&) = delete;

  bool ok() const { return ok_; }
  RealSocket& endpoint(int side) { return *endpoints_[side]; }
  Distributor& stream(int side) { return *streams_[side]; }

  // Two sockets, one per side, joined to each other; the caller owns one reference of each.
  std::pair<PairSocket*, PairSocket*> NewSockets(bool noBlock0, bool noBlock1, IKovraSocketReceiver* receiver0,
                                                 IKovraSocketReceiver* receiver1);

 private:
  FakeOwner owners_[2];
  RealSocket* endpoints_[2] = {nullptr, nullptr};
  Distributor* streams_[2] = {nullptr, nullptr};
  bool ok_ = false;
};
