#pragma once
// Ads managers: the server side's owners of UDP endpoints. Each is its endpoint's
// IRealSocketReceiver: connect requests that reach the endpoint are handed to it, and it accepts
// them for the advertised services (KovraAd) that it knows by key (name, "/", type).
//
// A PrivateAdsManager serves one service (and its aliases) on an endpoint of its own, and is the
// only kind that accepts a request naming no service. The one UniversalAdsManager is shared by
// every service advertised on it. The manager for the directory service ("KovraClassifieds",
// "CLASSADS") binds port 2343 with broadcast; every other one the first free port of 6000..6999.
//
// Counts: the user count (one per service that holds the manager; the last user shuts the
// manager down: its endpoint is closed and released) and the lock count (the manager's own lock,
// dropped by the shutdown, and the endpoint's hold on its owner); the last Unlock destroys it.
//
// Locks: an endpoint's receiver lock before UniversalAdsManager's guard (or a private manager's
// own lock); that guard before the vendor settings' lock, the assist guard and the start-up
// guards. The table operations call nothing but KovraAd::TryLock under their lock.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovra/kvsock/endpoint/realsock.h"
#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"

class Distributor;
class KovraAd;
namespace oru {
class UserCallbackAssist;
}

class KovraAdsManager : public IRealSocketReceiver {
 public:
  using Key = qx::kel::StringBase<char16_t, char, char16_t>;

  // Time-out in milliseconds of each step of a removal from the directory.
  static constexpr uint32_t UNREGISTER_TIMEOUT = 2000;

  // A private manager (PrivateAdsManager::Create) or the shared one (UniversalAdsManager::Acquire),
  // for a service of this name; directory: the service is the directory service. Null when the
  // endpoint cannot be opened.
  static KovraAdsManager* Create(bool privateManager, char16_t const* name, bool directory);

  KovraAdsManager(KovraAdsManager const&) = delete;
  KovraAdsManager& operator=(KovraAdsManager const&) = delete;

  // --- IRealSocketReceiver ---
  // Drops the datagram: nothing else than connect requests is handled here.
  void ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  // Accepts or refuses a connect request.
  void ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  // Resets, at once, the stream's sockets of the service.
  void SockConnLost(Distributor* stream, Key const& serviceKey, int32_t code) override;
  // Queues a deferred reset of each of the stream's sockets and drops the stream's registration.
  void ConnectionLost(Distributor* stream, int32_t code) override;
  void Lock() override;
  void Unlock() override;

  // --- users ---
  uint32_t AddUser();
  // One user less; the last one shuts the manager down. Answers the new user count.
  virtual uint32_t Release() = 0;

  // --- table of services ---
  // The service under the key, with its lock count raised (the caller drops it with
  // KovraAd::Unlock), or null. A service whose lock count has reached 0 is never handed out.
  virtual KovraAd* FindKovraAd(Key const& key) = 0;
  virtual void InsertKovraAd(Key const& key, KovraAd* ad) = 0;
  virtual void RemoveKovraAd(Key const& key, KovraAd* ad) = 0;
  // Removes every key that names the service: its own and those of its aliases. The service's
  // last release calls it, so that no table keeps a pointer to a service that is destroyed.
  virtual void RemoveAllKeysOf(KovraAd* ad) = 0;
  // The services in the table that have a directory entry (all but the directory service), each
  // with its lock count raised once.
  virtual std::vector<KovraAd*> LockListedServices() = 0;
  // Whether the table holds a key with a directory entry.
  virtual bool ListsServices() = 0;

  // Resets the service's connections on every peer with E_ABORT.
  void ResetService(Key const& key);

  // --- settings applied to the streams of new peers ---
  bool Coalescing() const { return coalescing_.load(std::memory_order_acquire); }
  void SetCoalescing(bool on) { coalescing_.store(on, std::memory_order_release); }
  uint32_t TransmitWindow() const { return transmitWindow_.load(std::memory_order_acquire); }
  void SetTransmitWindow(uint32_t packets) { transmitWindow_.store(packets, std::memory_order_release); }
  uint32_t ReceiveWindow() const { return receiveWindow_.load(std::memory_order_acquire); }
  void SetReceiveWindow(uint32_t packets) { receiveWindow_.store(packets, std::memory_order_release); }

  RealSocket* Endpoint() const { return endpoint_; }
  // The endpoint's own UDP port (host order).
  uint16_t Port() const { return endpoint_ != nullptr ? endpoint_->OwnPort() : 0; }
  Key const& Name() const { return name_; }
  bool AllowsVendor(Key const& vendor) const;

  // --- the shared user-callback assist ---
  static oru::UserCallbackAssist* GetUserCallbackAssist();
  static void AcquireUserCallbackAssist();
  static void ReleaseUserCallbackAssist();

  // Whether the endpoint is owned by a live ads manager.
  static bool IsAdsManagerEndpoint(RealSocket const* endpoint);
  // An ads manager names its endpoint's threads after itself (its name and a full stop).
  char const* ThreadPrefix() const override { return threadPrefix_.c_str(); }

  // --- renewing the directory entries (adsmgr_renew.cpp) ---
  // The directory probes every listed endpoint about once a second from this host. An entry it
  // has dropped (its probes or their answers lost in a flood, or a directory that restarted
  // without its state) is probed no more; so a manager whose endpoint has answered no probe
  // from this host for this long while it lists services registers them again, on a thread of
  // its own, with the bytes of their registrations, and again after as long while the quiet
  // lasts. A directory that still has the entries accepts the same owner again.
  static constexpr uint32_t k_RENEW_QUIET_MS = 5000;
  // "SendOrRetry" thread: starts the renewal when the quiet has lasted long enough.
  bool HostProbeQuiet(uint32_t quietMs) override;
  // Waits for the renewals under way; the host's last clean-up and tests call it.
  static void JoinRenewals();

  // --- accepting (adsmgr_accept.cpp) ---
  // What one peer can make an endpoint hold. A stream carries at most k_MAX_SOCKETS_PER_STREAM
  // sockets once its peer has shown that it receives, and k_MAX_SOCKETS_PER_STRANGER before; the
  // endpoint holds at most k_MAX_SERVER_SOCKETS live server sockets. Strangers hold at most
  // RealSocket::k_MAX_UNCONFIRMED streams (a new one lets the oldest go), so their sockets fill
  // two thirds of the endpoint's bound at most, and peers that receive always find room. A
  // request beyond a bound is refused before a server socket is made or the publisher asked:
  // with QX_E_OUT_OF_RANGE, except further requests on a stranger's stream, which go unanswered
  // while the stranger is sent a keepalive (one that receives shows it, and its connect
  // machine's next attempt goes through).
  static constexpr size_t k_MAX_SOCKETS_PER_STREAM = 256;
  static constexpr size_t k_MAX_SOCKETS_PER_STRANGER = 4;
  static constexpr uint32_t k_MAX_SERVER_SOCKETS = 24576;
  // The live server sockets this manager has accepted.
  uint32_t LiveServerSockets() const { return liveSockets_->load(std::memory_order_acquire); }
  // Whether a new socket on the stream would stay within the bounds above.
  bool RoomForSocket(Distributor* stream) const;

  struct ParsedRequest {
    uint8_t flags = 0;
    uint32_t socketId = 0;
    uint32_t streamId = 0;
    uint8_t newConnection = 0;
    uint16_t n = 0;
    Key serviceKey;
    uint16_t version = 0;
    uint32_t parsedEnd = 0;
  };
  void HandleConnectRequest(sockaddr_in const& sender, KovraPacket& packet, uint32_t length, bool extended);
  bool ParseConnectRequest(sockaddr_in const& sender, KovraPacket& packet, uint32_t length, bool extended,
                           ParsedRequest& request);
  // The highest version in both lists (each ascending), or 0 when they have none in common.
  static uint16_t NegotiateVersion(uint32_t count, uint16_t const* versions);
  // A request with the new-connection flag and another stream id than the live stream from its
  // address and port: held while that stream's peer is probed (true), or none (false).
  bool HoldRestartClaim(sockaddr_in const& sender, KovraPacket const& packet, uint32_t length,
                        uint32_t requesterStreamId);
  // created: the stream is new, made for this request.
  Distributor* FindOrCreatePeerStream(sockaddr_in const& sender, uint32_t requesterStreamId, bool newConnection,
                                      uint16_t version, bool& created);
  // Answers whether the request was answered with a connect reply. created: the stream was made
  // for this request.
  bool AcceptConnection(sockaddr_in const& sender, KovraPacket& packet, uint32_t length, Distributor* stream,
                        ParsedRequest const& request, bool created);
  void SendConnectReply(sockaddr_in const& sender, KovraPacket& packet, uint32_t serverSocketId,
                        Distributor* stream, bool extended, uint16_t version);
  void SendConnectError(sockaddr_in const& sender, KovraPacket& packet, int32_t code);
  // Closes a stream made for a request that was not accepted, sending nothing.
  void DiscardPeerStream(Distributor* stream);

 protected:
  KovraAdsManager(Key const& name, RealSocket* endpoint);
  virtual ~KovraAdsManager();
  // Closes and releases the endpoint, then drops the manager's own lock.
  void Shutdown();

  std::atomic<uint32_t> users_{1};
  RealSocket* endpoint_;
  std::atomic<uint32_t> lockCount_{1};
  std::atomic<bool> coalescing_{true};
  std::atomic<uint32_t> transmitWindow_{10};
  std::atomic<uint32_t> receiveWindow_{10};
  // A renewal of the directory entries is under way.
  std::atomic<bool> renewing_{false};
  Key name_;
  std::set<Key> allowedVendors_;
  std::string threadPrefix_;
  // Shared with each server socket it counts, which may outlive the manager.
  std::shared_ptr<std::atomic<uint32_t>> liveSockets_ = std::make_shared<std::atomic<uint32_t>>(0);

  friend class KovraAdsManagerTesting;

  static oru::UserCallbackAssist* UserCallbackAssist_;
  static uint32_t AssistCount_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> AssistGuard_;
};

class PrivateAdsManager : public KovraAdsManager {
 public:
  static PrivateAdsManager* Create(char16_t const* name, bool directory);

  uint32_t Release() override;
  KovraAd* FindKovraAd(Key const& key) override;
  void InsertKovraAd(Key const& key, KovraAd* ad) override;
  void RemoveKovraAd(Key const& key, KovraAd* ad) override;
  void RemoveAllKeysOf(KovraAd* ad) override;
  std::vector<KovraAd*> LockListedServices() override;
  bool ListsServices() override;

 protected:
  PrivateAdsManager(Key const& name, RealSocket* endpoint) : KovraAdsManager(name, endpoint) {}
  ~PrivateAdsManager() override = default;

 private:
  bool ListsServicesLocked() const;

  qx::kel::CriticalSection lock_;
  KovraAd* service_ = nullptr;
  std::set<Key> names_;
};

class UniversalAdsManager : public KovraAdsManager {
 public:
  // The shared manager with one more user, made on first use. Its name, endpoint and port stay
  // those of its creation. Asked for the directory service while the shared endpoint is not on
  // port 2343, it answers null: the directory is reachable only there.
  static UniversalAdsManager* Acquire(char16_t const* name, bool directory);

  uint32_t Release() override;
  KovraAd* FindKovraAd(Key const& key) override;
  void InsertKovraAd(Key const& key, KovraAd* ad) override;
  void RemoveKovraAd(Key const& key, KovraAd* ad) override;
  void RemoveAllKeysOf(KovraAd* ad) override;
  std::vector<KovraAd*> LockListedServices() override;
  bool ListsServices() override;

  // For tests: the shared manager, or null (no user added).
  static UniversalAdsManager* Current();

 protected:
  UniversalAdsManager(Key const& name, RealSocket* endpoint) : KovraAdsManager(name, endpoint) {}
  ~UniversalAdsManager() override = default;

 private:
  std::map<Key, KovraAd*> services_;

  static UniversalAdsManager* adsMgr_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> adsGuard_;
};
