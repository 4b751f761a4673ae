#pragma once
// An advertised service: its name and type, its directory entry (AdMapValue), the host's
// publisher that decides on incoming connections, and the time-outs that new connections get.
//
// A Kovra service (advertiseKovraService: a private ads manager; advertiseKovraServiceEx: the
// shared one) is entered in its manager's table and in the host's directory with the port of its
// manager's endpoint in slot 1; a non-Kovra service has no manager and is only entered in the
// directory, with the ports the host gave. Further names (aliases) of either kind are entered
// through the service and removed with it.
//
// The ads managers' tables hold plain pointers to services. A service therefore leaves every
// table (its own key and the keys of its aliases, KovraAdsManager::RemoveAllKeysOf) before its
// lock count can reach 0, and a table lookup raises the count only while it is not 0 (TryLock).
//
// The fields read on the accepting thread are written by the host's threads (creation, the
// attribute operations, the last Release), so they are atomic.
//
// Directory exchanges (registration and removal) run on the calling host thread with no lock of
// this module held; each uses a client connection of its own to the local directory.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StringBase.h"

class IKovraBroadcastSocket;
class IKovraPublisher;
class IKovraSocketReceiver;
class KovraAd;
class KovraAdsManager;

// The work of beginKovraBroadcasting: the out pointer is cleared; 0x8ABC0006 for an object that
// is not one of the module's advertised services; E_FAIL for a service without an ads manager
// (advertised only with the directory) or whose endpoint has no broadcast; otherwise what the
// endpoint's hand-out answers.
int32_t BeginKovraBroadcasting(IKovraBroadcastSocket*& out, IKovraAd& ad, IKovraSocketReceiver* receiver);

// The directory service's own name, type and key.
inline constexpr char16_t k_CLASSADS_NAME[] = u"KovraClassifieds";
inline constexpr char16_t k_CLASSADS_TYPE[] = u"CLASSADS";
inline constexpr char16_t CLASSADS_SERVICE[] = u"KovraClassifieds/CLASSADS";
inline constexpr uint16_t k_CLASSADS_PORT = RealSocket::k_WELL_KNOWN_PORT;

// The messages of the registration exchange with the local directory, and the exchange itself.
namespace directoryreg {

using Key = qx::kel::StringBase<char16_t, char, char16_t>;

enum class Request {
  RegisterKovra,     // 0x01 + old-form entry
  RemoveKovra,       // 0x02 + old-form entry
  RegisterNonKovra,  // 0x16 0x00 + new-form entry
  RemoveNonKovra,    // 0x17 0x00 + new-form entry
};

// Each step (send, receive) of a registration waits at most this long; a directory that connects
// and never answers fails the registration with 0x8ABC0009 instead of holding the host's thread.
inline constexpr uint32_t REGISTER_TIMEOUT = 10000;

// The request message.
qx::kel::AutoBuffer BuildRequest(Request request, Key const& name, Key const& type, AdMapValue const& value);

// The result a register answer carries: 0xFF and a 32-bit little-endian code give that code; 0xFF
// with fewer than four further bytes is malformed (0x8ABC7014); any other answer is S_OK.
int32_t ReadRegisterAnswer(qx::kel::AutoBuffer const& answer);

// True when name and type are the directory service's own (without regard to case).
bool IsDirectoryService(Key const& name, Key const& type);

// One exchange on a connection of its own to the local directory: sends the message and receives
// the answer into it, each step waiting at most the time given. Answers the connection's failure
// code (also stored in connectResult when given), else the send's failure, else the receive's
// result.
int32_t Exchange(qx::kel::AutoBuffer& message, uint32_t sendTimeoutMs, uint32_t receiveTimeoutMs,
                 int32_t* connectResult = nullptr);

// The Kovra names of an ads manager (its own service's and its aliases'), entered in its table
// and in the directory in the old form with the manager's endpoint port in slot 1 (updated in
// value). An alias whose key already belongs to another service of the manager is not entered
// (0x8ABC7009), and a key that belongs to another service is never removed (S_OK).
int32_t RegisterAd(KovraAdsManager* manager, KovraAd* service, Key const& name, Key const& type, AdMapValue& value);
int32_t UnregisterAd(KovraAdsManager* manager, KovraAd* service, Key const& name, Key const& type,
                     AdMapValue const& value);
// Sends a registered Kovra name's registration again, as it was sent (value as RegisterAd left
// it); the table is left as it is and the answer is not read: a directory that still has the
// entry answers for the same owner, one that has lost it lists it again.
void RenewAd(Key const& name, Key const& type, AdMapValue const& value);

// Test seam: how the exchange's connection is made (null restores the module's own client
// socket to the local host's directory).
using Connector = int32_t (*)(IKovraSocket*& socket);
void SetConnectorForTesting(Connector connector);

}  // namespace directoryreg

class KovraAd : public IKovraAd, public IKovraAttribute, public oru::INonKovraAd {
 public:
  using Key = qx::kel::StringBase<char16_t, char, char16_t>;

  // Bounds of the disconnect time-out attribute (milliseconds).
  static constexpr uint32_t MIN_DISCONNECT_TIMEOUT = 10;
  static constexpr uint32_t MAX_DISCONNECT_TIMEOUT = 1800000;
  // The largest ping time-out whose keepalive (x 1000 microseconds) fits 32 bits.
  static constexpr uint32_t MAX_PING_TIMEOUT = 4294967;

  // --- creation; on failure the out pointer is null ---
  // Kovra service on a private manager (shared: false) or on the shared one.
  static int32_t newKovraAd(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                            char16_t const* valueType, unsigned char const* data, uint32_t length,
                            IKovraPublisher* publisher, IKovraAd*& ad);
  static int32_t newKovraAdEx(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                              char16_t const* valueType, unsigned char const* data, uint32_t length,
                              IKovraPublisher* publisher, IKovraAd*& ad);
  static int32_t newNonKovraAd(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                               char16_t const* valueType, qx::kel::BufferWrapper const& data, uint16_t slot,
                               uint16_t port, IKovraPublisher& publisher, IKovraAd*& ad);

  KovraAd(KovraAd const&) = delete;
  KovraAd& operator=(KovraAd const&) = delete;

  // --- IUnknown ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // --- IKovraAd ---
  int32_t GetSockets(IKovraSockets*& sockets) override;
  int32_t SetTimeout(uint32_t timeout) override;
  int32_t RegisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                             char16_t const* valueType, unsigned char const* data, uint32_t length) override;
  int32_t UnregisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                               char16_t const* valueType, unsigned char const* data, uint32_t length) override;

 protected:
  KovraAd() = default;
  virtual ~KovraAd();

 public:
  // --- IKovraAttribute ---
  int32_t SetAttribute(char16_t const* name, VarData const* value) override;
  int32_t GetAttribute(char16_t const* name, VarData* value) override;

  // --- oru::INonKovraAd ---
  int32_t registerNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                                char16_t const* valueType, qx::kel::BufferWrapper const& data,
                                uint16_t slot) override;
  int32_t unregisterNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                  char16_t const* valueName, char16_t const* valueType,
                                  qx::kel::BufferWrapper const& data, uint16_t slot) override;

  // Internal count; the last Unlock destroys the service.
  uint32_t Lock() { return lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Raises the count unless it has already fallen to 0 (the service is being destroyed).
  bool TryLock() {
    uint32_t count = lockCount_.load(std::memory_order_acquire);
    while (count != 0) {
      if (lockCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  uint32_t Unlock() {
    uint32_t left = lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // The host's publisher; null before the service is set up and after a failed registration.
  IKovraPublisher* Publisher() const { return publisher_.load(std::memory_order_acquire); }
  // Set by the last public Release: new connections are refused from then on.
  bool IsReleased() const { return released_.load(std::memory_order_acquire); }
  // Milliseconds.
  uint32_t DisconnectTimeout() const { return disconnectTimeout_.load(std::memory_order_acquire); }
  uint32_t PingTimeout() const { return pingTimeout_.load(std::memory_order_acquire); }

  Key const& Name() const { return name_; }
  Key const& Type() const { return type_; }
  // The service's directory entry (slot 1: its manager's endpoint port once registered).
  AdMapValue const& Value() const { return value_; }
  KovraAdsManager* Manager() const { return manager_; }

  // --- registration with the directory (the Kovra pair lives with the ads manager) ---
  // Enters a new-form entry; the directory service's own name sends nothing and answers S_OK.
  static int32_t RegisterNonKovra(Key const& name, Key const& type, AdMapValue const& value);
  // Removes a new-form entry, only while the service holds its publisher (its own registration
  // succeeded); results are ignored.
  static void UnregisterNonKovra(KovraAd* service, Key const& name, Key const& type, AdMapValue const& value);

  // Sends the registrations of its Kovra names again (its own while registered, its aliases'),
  // unless it has been released. Blocks on the exchanges; never on an endpoint's thread.
  void RenewRegistrations();

 protected:
  enum class Kind { Private, Shared, NonKovra };

  static int32_t Create(Kind kind, char16_t const* serviceName, char16_t const* serviceType,
                        char16_t const* valueName, char16_t const* valueType, uint8_t const* data, uint32_t length,
                        uint16_t slot, uint16_t port, IKovraPublisher* publisher, IKovraAd*& ad);
  int32_t Init(Kind kind, char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
               char16_t const* valueType, uint8_t const* data, uint32_t length, uint16_t slot, uint16_t port,
               IKovraPublisher* publisher);
  int32_t AttachToAdsManager(bool privateManager);
  void KeepPublisher();
  void ForgetPublisher();
  // Removes every alias this service entered (directory and table), then its own name.
  void RemoveEverything();

  // An alias as this service registered it.
  struct Alias {
    Key name;
    Key type;
    AdMapValue value;
    bool kovra;  // old form through the manager; else a new-form entry
  };
  bool FindAlias(Key const& name, Key const& type, bool kovra, AdMapValue* value, bool erase);
  // Records a registered alias, or replaces the value of the one of that name, type and form.
  void RememberAlias(Key const& name, Key const& type, AdMapValue const& value, bool kovra);
  // Whether the key name "/" type is in the manager's table for this service (a manager held).
  bool HoldsKey(Key const& name, Key const& type);

  std::atomic<uint32_t> lockCount_{1};
  std::atomic<IKovraPublisher*> publisher_{nullptr};
  std::atomic<uint32_t> disconnectTimeout_{10000};
  std::atomic<uint32_t> pingTimeout_{10000};
  std::atomic<bool> released_{false};

  std::atomic<uint32_t> refCount_{1};
  Key name_;
  Key type_;
  AdMapValue value_;
  KovraAdsManager* manager_ = nullptr;
  bool sharedManager_ = false;
  // The publisher carries a reference of this service (its registration succeeded).
  bool holdsPublisher_ = false;
  std::atomic<bool> unregistered_{false};
  // Its own Kovra name's registration succeeded.
  std::atomic<bool> registered_{false};

  qx::kel::CriticalSection aliasLock_;
  std::vector<Alias> aliases_;
  // Held across the exchanges of the own name's registration, of its renewals and of the removal
  // at the last release, so that a renewal never lists again what has been removed.
  std::mutex registrationLock_;
};

// One count of a service's lock count, held like a reference: Lock on copy, Unlock when let go.
struct KovraAdCountPolicy {
  static KovraAd* clone(KovraAd* ad) {
    if (ad != nullptr) ad->Lock();
    return ad;
  }
  static void release(KovraAd* ad) {
    if (ad != nullptr) ad->Unlock();
  }
};
using KovraAdHold = qx::kel::SmartPtr<KovraAd, KovraAdCountPolicy, KovraAdCountPolicy>;
