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
// Removals are answered the same way.
//
// Owners: registrations and removals are taken only from connections whose peer is an address of
// this host (QX_E_ACCESS_DENIED otherwise). Each entry records the endpoint (address and port)
// that registered it, its owner. Only the owner may replace the entry; a registration of a name
// held by another owner that is alive is refused with QX_E_OBJECT_ALREADY_EXISTS. An entry is
// removed only by a request that names the ports it was registered with, from its owner; once
// the owner no longer answers, anyone may replace or remove it.
//
// Liveness: every endpoint the entries depend on is sent a version probe (FD 00 t t, answered
// FE 00 t t 00 01 by every endpoint of the module) once a second, from a UDP socket of the
// directory's own; probes go only to the addresses of this host that registered. A Kovra name
// (registered with 01) depends on the endpoint at its slot 1 port, its ads manager's; another
// entry on its owner. An owner that has not answered for k_OWNER_SILENT_MS is no longer alive
// for replacing its entries; a Kovra name whose ads manager has not answered for
// k_DISCONNECT_TIMEOUT_MS is removed; a probe the directory could not send does not count as
// unanswered. Other entries stay as registered.
//
// Restart: the entries are kept in a state file (StateFile.h), written after every change. At
// start the stored Kovra names are listed only once their ads manager answers, and dropped when
// it does not answer within k_RESTORE_WAIT_MS; the other stored entries are kept.
//
// Browsers: every connection that has asked for the list is a browser; whenever the entries
// change, each browser is sent the whole list again in the form it asked for. Nothing is sent
// with a blocking call: each connection queues its answers and the list, and they go out as the
// peer's window takes them, from the thread that received the request or from the directory's
// own thread ("Run"). A connection whose window stays shut for k_DISCONNECT_TIMEOUT_MS, or that
// leaves more than k_MAX_QUEUED answers unread, is disconnected. Lists are made when they are
// sent, so a browser behind a shut window gets the latest list, once.
//
// Threads: the module calls NewConnection and the connections' receivers on the directory
// endpoint's threads; Run (when started) probes, expires, writes the state file and pumps
// waiting sends. One lock guards the entries and the connections; no call into the module,
// system call or log line happens while it is held.
//
// Lifetime: the module may hold a connection's receiver, and call it, after the directory has
// let the connection go. Each such call passes the directory's gate, which Close shuts once no
// call is inside: from then on the receivers do nothing and no connection is taken. The module's
// references to the directory (the publisher) are its ad's and those of calls under way; the
// destructor waits until they are given back, so the ad must be released first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/directory/StateFile.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/AutoBuffer.h"

namespace kvdirectory {

// The version announced in the synchronisation answer (3: browsers ask for the new form).
inline constexpr uint8_t k_VERSION = 3;
// A Kovra name whose ads manager has not answered this long is removed; a connection whose
// window has stayed shut this long is dropped (the streams' own disconnect time-out).
inline constexpr uint64_t k_DISCONNECT_TIMEOUT_MS = 10000;
// How often each endpoint the entries depend on is probed.
inline constexpr uint64_t k_PROBE_INTERVAL_MS = 1000;
// An owner silent this long may have its entries replaced or removed by another endpoint.
inline constexpr uint64_t k_OWNER_SILENT_MS = 3000;
// A stored Kovra name whose ads manager has not answered this long after start is dropped.
inline constexpr uint64_t k_RESTORE_WAIT_MS = 3000;
// Bounds: entries, entries of one owner (so that one local process cannot keep every other
// service out), and answers waiting for one connection's window.
inline constexpr size_t k_MAX_ENTRIES = 4096;
inline constexpr size_t k_MAX_ENTRIES_PER_OWNER = 256;
inline constexpr size_t k_MAX_QUEUED = 64;

// Sends version probes and reads their answers; the directory's thread uses a UDP socket, tests
// a fake.
class ProbeLink {
 public:
  struct Datagram {
    Endpoint to;  // or from
    uint8_t bytes[8];
    uint32_t length;
  };
  virtual ~ProbeLink() = default;
  // Answers, for each probe, whether it left (the system took it).
  virtual std::vector<bool> Send(std::vector<Datagram> const& probes) = 0;
  // Waits at most timeoutMs (real time) for answers, or until Wake; answers what arrived.
  virtual std::vector<Datagram> Wait(uint32_t timeoutMs) = 0;
  virtual void Wake() = 0;
};

class Directory final : public IKovraPublisher {
 public:
  // Whether an IPv4 address (network order) belongs to this host.
  using LocalCheck = bool (*)(uint32_t address);
  // Where registrations, removals and expiries are reported (one line each, without newline).
  using Log = std::function<void(std::string const&)>;

  explicit Directory(LocalCheck isLocal = nullptr);
  ~Directory();
  Directory(Directory const&) = delete;
  Directory& operator=(Directory const&) = delete;

  void SetLog(Log log) { log_ = std::move(log); }
  // The state file to write after every change (empty: none).
  void SetStatePath(std::string path) { statePath_ = std::move(path); }
  // Takes the entries read from the state file, before the directory is advertised.
  void Restore(std::vector<StoredEntry> entries);

  // --- IKovraPublisher (the object is owned by its creator; the counts only balance) ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override;

  // Starts the directory's own thread over the link (null: a UDP socket of its own); false once
  // closed.
  bool Start(ProbeLink* link = nullptr);
  // Stops the thread and lets every connection go (before the module is cleaned up), once no
  // call of the module's is inside the directory; it takes none from then on. For good.
  void Close();

  // One pass of the thread's work: answers read, probes due sent, entries expired, waiting sends
  // pumped, the state file written. Tests call it directly, with a fake link.
  void Step(ProbeLink& link, std::vector<ProbeLink::Datagram> const& answers);

  // The entries as a browser would be sent them, and their number (listed ones only).
  size_t EntryCount();
  qx::kel::AutoBuffer ListMessage(bool newForm);
  std::vector<StoredEntry> Snapshot();

  class Connection;

 private:
  friend class Connection;
  struct Gate;

  struct Entry {
    StoredEntry stored;
    uint64_t since = 0;      // registered or restored at (ms)
    bool listed = true;      // false for a stored Kovra name until its ads manager answers
  };
  struct Target {
    uint64_t lastAnswer = 0;  // 0: never
    // Silence up to here is not held against the endpoint: the probes that would have asked
    // could not be sent (the directory's own socket had no room).
    uint64_t excusedUntil = 0;
    uint64_t nextProbe = 0;
    uint16_t token = 0;
    uint16_t previousToken = 0;
  };
  struct Outcome {
    bool changed = false;
    std::vector<std::string> log;
  };

  // The endpoint whose answers keep the entry: a Kovra name's ads manager, else its owner.
  static Endpoint Probed(StoredEntry const& e);
  // Whether the entry's endpoint answered (or the entry came) within the silence.
  bool AliveLocked(Entry const& e, uint64_t now, uint64_t silence);
  size_t OwnedByLocked(Endpoint const& owner) const;
  void PruneTargetsLocked();

  qx::kel::AutoBuffer Handle(Connection* from, qx::kel::AutoBuffer const& message, bool local, Endpoint const& peer,
                             Outcome& out);
  int32_t Register(bool local, Endpoint const& peer, uint8_t const* cursor, uint8_t const* end, int form,
                   Outcome& out);
  int32_t Remove(bool local, Endpoint const& peer, uint8_t const* cursor, uint8_t const* end, int form, Outcome& out);
  qx::kel::AutoBuffer ListLocked(bool newForm);
  void QueueListsLocked();
  void Received(Connection* from, qx::kel::AutoBuffer& message);
  void Closed(Connection* from);
  // After a change of state, outside the lock: log lines written, lists queued, every connection
  // with something to send pumped (and `also`), drops carried out.
  void Finish(Outcome& out, Connection* also);
  void Pump(Connection* c);
  void PumpOnce(Connection* c);
  void ReleaseClosed();
  void SaveIfDirty();
  void Run(ProbeLink* link);

  LocalCheck isLocal_;
  Log log_;
  std::string statePath_;
  std::mutex lock_;
  std::map<AdsString, Entry> entries_;
  std::map<Endpoint, Target> targets_;
  std::set<Connection*> connections_;
  // Connections that have ended; let go of outside the module's callbacks.
  std::vector<Connection*> closed_;
  // Connections to disconnect (window shut too long, too much left unread), outside the lock.
  std::vector<Connection*> pendingDrops_;
  uint32_t refs_ = 0;
  std::condition_variable released_;  // refs_ went to 0
  uint32_t stateVersion_ = 0;  // grows with every change of the entries
  uint32_t savedVersion_ = 0;
  uint16_t nextToken_;

  std::thread thread_;
  // Set by Start before the thread runs and kept until the directory goes.
  std::atomic<ProbeLink*> link_{nullptr};
  bool ownLink_ = false;
  std::atomic<bool> stop_{false};
  // Shared with every connection, which may outlive the directory.
  std::shared_ptr<Gate> const gate_;
};

}  // namespace kvdirectory
