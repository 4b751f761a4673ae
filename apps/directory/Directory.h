#pragma once
// The host's directory service: the publisher of the service "KovraClassifieds" of type
// "CLASSADS" (advertised through the module, whose ads manager takes UDP port 2343).
//
// Every connection that reaches it is one Connection. Requests, one message each:
//   01 + old-form entry / 02 + old-form entry          register / remove a Kovra name
//   16 00 + new-form entry / 17 00 + new-form entry    register / remove an entry with its ports
//   FD 04 b b b b                                      synchronisation: answered FE 00 03
//   04 / 18 00                                         list request: answered 84 + old-form map /
//                                                      8E 00 + new-form map
// A register request is answered 00 on success, else FF and a 32-bit little-endian code.
// Removals are answered 00.
//
// Safety: registrations and removals are taken only from connections whose peer is an address of
// this host (QX_E_ACCESS_DENIED otherwise); an entry is removed only by a request that names the
// ports it was registered with, that is, by the service that registered it. A registration of a
// key that is already held replaces it (a service that restarts on another port takes its name
// back).
//
// Every connection that has asked for the list is a browser; whenever the entries change, each
// browser is sent the whole list again in the form it asked for.
//
// Threads: the module calls NewConnection and the connections' receivers on the directory
// endpoint's threads; one lock guards the entries and the connection set, and no message is sent
// while it is held.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/AutoBuffer.h"

namespace kvdirectory {

// The version announced in the synchronisation answer (3: browsers ask for the new form).
inline constexpr uint8_t k_VERSION = 3;
// Each message the directory sends waits at most this long.
inline constexpr uint32_t k_SEND_TIMEOUT = 2000;

class Directory final : public IKovraPublisher {
 public:
  // Whether an IPv4 address (network order) belongs to this host.
  using LocalCheck = bool (*)(uint32_t address);

  explicit Directory(LocalCheck isLocal = nullptr);
  ~Directory();
  Directory(Directory const&) = delete;
  Directory& operator=(Directory const&) = delete;

  // --- IKovraPublisher (the object is owned by its creator; the counts only balance) ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override;

  // Lets every connection go (before the module is cleaned up).
  void Close();

  // The entries, as a browser would be sent them.
  size_t EntryCount();
  qx::kel::AutoBuffer ListMessage(bool newForm);

  class Connection;

 private:
  friend class Connection;

  struct Entry {
    AdsString name;
    AdsString type;
    AdMapValue value;
  };

  // The answer to one request (empty: none); changed tells whether the entries changed.
  // local: the peer is an address of this host.
  qx::kel::AutoBuffer Handle(Connection* from, qx::kel::AutoBuffer const& message, bool local, bool& changed);
  int32_t Register(bool local, uint8_t const* cursor, uint8_t const* end, int form, bool& changed);
  int32_t Remove(bool local, uint8_t const* cursor, uint8_t const* end, int form, bool& changed);
  qx::kel::AutoBuffer ListLocked(bool newForm);
  void Received(Connection* from, qx::kel::AutoBuffer& message);
  void Closed(Connection* from);
  void SendToBrowsers();
  void ReleaseClosed();

  LocalCheck isLocal_;
  std::mutex lock_;
  std::map<AdsString, Entry> entries_;
  std::set<Connection*> connections_;
  // Connections that have ended; let go of outside the module's callbacks.
  std::vector<Connection*> closed_;
  uint32_t refs_ = 0;
};

}  // namespace kvdirectory
