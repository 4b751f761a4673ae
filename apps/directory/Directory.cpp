#include "apps/directory/Directory.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>

#include "kovra/kvsock/endpoint/SocketBuffers.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/CallQPC.h"
#include "qx/kel/osdep/HostInfo.h"

namespace kvdirectory {

using namespace qx::kel;

namespace {

constexpr uint8_t k_PROBE = 0xFD;
constexpr uint8_t k_PROBE_ANSWER = 0xFE;
// The probe socket's buffers, as large as the system allows up to this.
constexpr int k_PROBE_BUFFER = 1 << 20;
// How often the thread looks again at a connection whose window is shut (real time).
constexpr uint32_t k_PUMP_RETRY_MS = 20;
// The thread's longest sleep; probes are due once a second.
constexpr uint32_t k_IDLE_WAIT_MS = 250;

uint64_t NowMs() {
  static qx::kel::osdep::CallQPC const clock;
  return std::max<uint64_t>(clock(qx::kel::osdep::CallQPC::k_MILLI), 1);
}

qx::kel::AutoBuffer Bytes(std::initializer_list<uint8_t> bytes) {
  qx::kel::AutoBuffer b;
  b.append(bytes.begin(), bytes.size());
  return b;
}

// 00 for success, else FF and the code.
qx::kel::AutoBuffer Answer(int32_t rc) {
  if (Succeeded(rc)) return Bytes({0x00});
  uint32_t const c = static_cast<uint32_t>(rc);
  return Bytes({0xFF, uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
}

bool SamePorts(AdMapValue const& a, AdMapValue const& b) {
  return a.slot[0] == b.slot[0] && a.slot[1] == b.slot[1] && a.slot[2] == b.slot[2];
}

// The name and type for a log line (characters outside ASCII as '?').
std::string Named(StoredEntry const& e) {
  std::string text;
  auto add = [&text](AdsString const& s) {
    for (char16_t c : s) text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  };
  add(e.name);
  text.push_back('/');
  add(e.type);
  text += " (ports";
  for (uint16_t port : e.value.slot) text += " " + std::to_string(port);
  return text + ")";
}

// The peer of a socket as GetInfo gives it (most significant byte first); false without one.
bool PeerOf(IKovraSocket* socket, Endpoint& peer) {
  qx::kel::AutoBuffer address;
  qx::kel::AutoBuffer port;
  if (socket->GetInfo(u"PEER_IP_ADDRESS", address) != 1 || address.size() != 4) return false;
  if (socket->GetInfo(u"PEER_UDP_PORT", port) != 1 || port.size() != 2) return false;
  uint8_t const* a = address.data();
  peer.address = htonl(uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | uint32_t(a[3]));
  peer.port = uint16_t(port.data()[0] << 8 | port.data()[1]);
  return true;
}

// The directory's own UDP socket for version probes, and an event that wakes its thread.
class UdpProbeLink final : public ProbeLink {
 public:
  UdpProbeLink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ >= 0) (void)socketbuffers::Widen(fd_, k_PROBE_BUFFER, k_PROBE_BUFFER);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~UdpProbeLink() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  bool ok() const { return fd_ >= 0 && wake_ >= 0; }

  std::vector<bool> Send(std::vector<Datagram> const& probes) override {
    std::vector<bool> left(probes.size(), false);
    if (probes.empty()) return left;
    std::vector<sockaddr_in> to(probes.size());
    std::vector<iovec> data(probes.size());
    std::vector<mmsghdr> messages(probes.size());
    for (size_t i = 0; i < probes.size(); ++i) {
      to[i] = {};
      to[i].sin_family = AF_INET;
      to[i].sin_addr.s_addr = probes[i].to.address;
      to[i].sin_port = htons(probes[i].to.port);
      data[i] = {const_cast<uint8_t*>(probes[i].bytes), probes[i].length};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &to[i];
      messages[i].msg_hdr.msg_namelen = sizeof to[i];
      messages[i].msg_hdr.msg_iov = &data[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A probe the kernel cannot take now is skipped (and reported); the next one follows within a
    // second.
    for (size_t sent = 0; sent < messages.size();) {
      int const n = ::sendmmsg(fd_, messages.data() + sent, unsigned(messages.size() - sent), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ++sent;
        continue;
      }
      for (int i = 0; i < n; ++i) left[sent + size_t(i)] = true;
      sent += size_t(n);
    }
    return left;
  }

  std::vector<Datagram> Wait(uint32_t timeoutMs) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    (void)::poll(fds, 2, int(timeoutMs));
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wake_, &count, sizeof count);
    }
    std::vector<Datagram> answers;
    // Bounded: what arrives faster than this waits for the next pass.
    for (int i = 0; i < 256; ++i) {
      Datagram d{};
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t const n = ::recvfrom(fd_, d.bytes, sizeof d.bytes, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      if (size_t(n) > sizeof d.bytes || from.sin_family != AF_INET) continue;
      d.length = uint32_t(n);
      d.to.address = from.sin_addr.s_addr;
      d.to.port = ntohs(from.sin_port);
      answers.push_back(d);
    }
    return answers;
  }

  void Wake() override {
    uint64_t const one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_ = -1;
  int wake_ = -1;
};

}  // namespace

// The way in for the module's calls on a connection: a call holds the gate open while it is
// inside the directory; once shut, the gate lets none in and the directory may go.
struct Directory::Gate {
  explicit Gate(Directory* directory) : directory_(directory) {}

  // The directory, counted inside until Leave; null once the gate is shut.
  Directory* Enter() {
    std::lock_guard<std::mutex> hold(lock_);
    if (shut_) return nullptr;
    ++inside_;
    return directory_;
  }
  void Leave() {
    std::lock_guard<std::mutex> hold(lock_);
    if (--inside_ == 0) left_.notify_all();
  }
  // Returns once no call is inside; none enters again. Never from inside a call.
  void Shut() {
    std::unique_lock<std::mutex> hold(lock_);
    shut_ = true;
    left_.wait(hold, [this] { return inside_ == 0; });
  }
  bool IsShut() {
    std::lock_guard<std::mutex> hold(lock_);
    return shut_;
  }

  // Leaves the gate however the call ends.
  struct Inside {
    explicit Inside(Gate& gate) : gate(gate) {}
    ~Inside() { gate.Leave(); }
    Inside(Inside const&) = delete;
    Inside& operator=(Inside const&) = delete;
    Gate& gate;
  };

 private:
  Directory* const directory_;
  std::mutex lock_;
  std::condition_variable left_;
  uint32_t inside_ = 0;
  bool shut_ = false;
};

// One connection to the directory, and its receiver.
class Directory::Connection final : public IKovraSocketReceiver {
 public:
  Connection(std::shared_ptr<Gate> gate, IKovraSocketNoBlock* socket) : socket(socket), gate_(std::move(gate)) {}

  int32_t QueryInterface(_GUID const& iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKETRECEIVER)) return E_NOINTERFACE;
    *out = static_cast<IKovraSocketReceiver*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  uint32_t Release() override {
    uint32_t const left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  void Receive(qx::kel::AutoBuffer& message) override {
    if (Directory* directory = gate_->Enter()) {
      Gate::Inside inside(*gate_);
      directory->Received(this, message);
    }
  }
  void Status(uint32_t state, uint32_t, uint32_t) override {
    if (state != KOVRA_STATE_CLOSED) return;
    if (Directory* directory = gate_->Enter()) {
      Gate::Inside inside(*gate_);
      directory->Closed(this);
    }
  }
  void OnAccessTokenChange(IAccessToken const*) override {}

  struct Item {
    qx::kel::AutoBuffer bytes;
    bool list = false;  // the list as it stands when it is sent
  };

  // Under the directory's lock.
  IKovraSocketNoBlock* socket;  // one reference; null once let go
  bool browser = false;
  bool newForm = false;
  bool dropped = false;
  bool listQueued = false;  // an item of the queue is the list
  std::deque<Item> queue;

  // Only the thread that pumps (see Pump).
  std::atomic<bool> pumping{false};
  std::atomic<bool> again{false};
  bool inFlight = false;  // a message is in the socket, not yet all taken by the window
  int32_t lastRemaining = 0;
  // When the waiting message last moved on (ms); 0 while nothing waits.
  std::atomic<uint64_t> waitingSince{0};

 private:
  ~Connection() = default;

  std::shared_ptr<Gate> const gate_;
  std::atomic<uint32_t> refs_{1};
};

Directory::Directory(LocalCheck isLocal)
    : isLocal_(isLocal != nullptr ? isLocal : &qx::kel::osdep::IsLocalAddress),
      nextToken_(uint16_t(std::random_device{}())),
      gate_(std::make_shared<Gate>(this)) {}

Directory::~Directory() {
  Close();
  {
    // A call under way (a new connection the module is offering) or the ad's own hold.
    std::unique_lock<std::mutex> hold(lock_);
    released_.wait(hold, [this] { return refs_ == 0; });
  }
  if (ownLink_) delete link_.load();
}

int32_t Directory::QueryInterface(_GUID const&, void** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t Directory::AddRef() {
  std::lock_guard<std::mutex> hold(lock_);
  return ++refs_;
}

uint32_t Directory::Release() {
  std::lock_guard<std::mutex> hold(lock_);
  if (refs_ == 0) return 0;
  if (--refs_ == 0) released_.notify_all();
  return refs_;
}

Endpoint Directory::Probed(StoredEntry const& e) {
  return e.kovra ? Endpoint{e.owner.address, e.value.slot[0]} : e.owner;
}

bool Directory::AliveLocked(Entry const& e, uint64_t now, uint64_t silence) {
  uint64_t last = e.since;
  auto it = targets_.find(Probed(e.stored));
  if (it != targets_.end()) last = std::max({last, it->second.lastAnswer, it->second.excusedUntil});
  return now - std::min(now, last) < silence;
}

void Directory::Restore(std::vector<StoredEntry> stored) {
  uint64_t const now = NowMs();
  std::lock_guard<std::mutex> hold(lock_);
  for (StoredEntry& s : stored) {
    if (entries_.size() >= k_MAX_ENTRIES) break;
    // Probes go only to this host's addresses, whatever the file says.
    if (!isLocal_(s.owner.address)) continue;
    Entry e;
    e.since = now;
    e.listed = !s.kovra;
    targets_.try_emplace(Probed(s));
    e.stored = std::move(s);
    AdsString const key = AdsMap::MakeKey(e.stored.name, e.stored.type);
    entries_.insert_or_assign(key, std::move(e));
  }
}

int32_t Directory::NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) {
  if (socket == nullptr || receiver == nullptr) return E_INVALIDARG;
  // A closed directory takes no connection.
  if (gate_->Enter() == nullptr) return E_FAIL;
  Gate::Inside inside(*gate_);
  ReleaseClosed();
  // Sends never wait: the socket must take messages without blocking.
  void* noBlock = nullptr;
  if (socket->QueryInterface(IID_IKOVRASOCKETNOBLOCK, &noBlock) != S_OK || noBlock == nullptr) return E_NOINTERFACE;
  Connection* connection = new Connection(gate_, static_cast<IKovraSocketNoBlock*>(noBlock));
  {
    std::lock_guard<std::mutex> hold(lock_);
    connections_.insert(connection);
  }
  connection->AddRef();  // the module's
  *receiver = connection;
  return S_OK;
}

bool Directory::Start(ProbeLink* link) {
  if (thread_.joinable()) return true;
  if (gate_->IsShut()) return false;  // closed for good
  if (link == nullptr && ownLink_) link = link_;
  if (link == nullptr) {
    auto* own = new UdpProbeLink();
    if (!own->ok()) {
      delete own;
      return false;
    }
    link = own;
    ownLink_ = true;
  }
  link_ = link;
  stop_ = false;
  thread_ = std::thread([this, link] { Run(link); });
  return true;
}

void Directory::Run(ProbeLink* link) {
  std::vector<ProbeLink::Datagram> answers;
  while (!stop_.load()) {
    Step(*link, answers);
    bool waiting = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (Connection* c : connections_) waiting = waiting || c->waitingSince.load() != 0 || !c->queue.empty();
    }
    answers = link->Wait(waiting ? k_PUMP_RETRY_MS : k_IDLE_WAIT_MS);
  }
}

void Directory::Close() {
  if (thread_.joinable()) {
    stop_ = true;
    link_.load()->Wake();
    thread_.join();
  }
  // No call of the module's is inside from here on, and none comes in.
  gate_->Shut();
  SaveIfDirty();
  std::vector<Connection*> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all.assign(connections_.begin(), connections_.end());
    all.insert(all.end(), closed_.begin(), closed_.end());
    connections_.clear();
    closed_.clear();
  }
  // Outside the lock: a socket's release reports its closing to its receiver.
  for (Connection* c : all) {
    IKovraSocketNoBlock* socket = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::swap(socket, c->socket);
      c->dropped = true;
    }
    if (socket != nullptr) socket->Release();
    c->Release();
  }
}

void Directory::ReleaseClosed() {
  std::vector<Connection*> done;
  std::vector<IKovraSocketNoBlock*> sockets;
  {
    std::lock_guard<std::mutex> hold(lock_);
    done.swap(closed_);
    for (Connection* c : done) {
      if (c->socket != nullptr) sockets.push_back(c->socket);
      c->socket = nullptr;
    }
  }
  for (IKovraSocketNoBlock* s : sockets) s->Release();
  for (Connection* c : done) c->Release();
}

size_t Directory::EntryCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return size_t(std::count_if(entries_.begin(), entries_.end(), [](auto const& e) { return e.second.listed; }));
}

qx::kel::AutoBuffer Directory::ListMessage(bool newForm) {
  std::lock_guard<std::mutex> hold(lock_);
  return ListLocked(newForm);
}

std::vector<StoredEntry> Directory::Snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<StoredEntry> all;
  all.reserve(entries_.size());
  for (auto const& [key, entry] : entries_) all.push_back(entry.stored);
  return all;
}

qx::kel::AutoBuffer Directory::ListLocked(bool newForm) {
  qx::kel::AutoBuffer list = newForm ? Bytes({0x8E, 0x00, 0, 0, 0, 0}) : Bytes({0x84});
  uint32_t count = 0;
  for (auto const& [key, entry] : entries_) {
    if (!entry.listed) continue;
    try {
      AdsMap::SerializeEntry(list, entry.stored.name, entry.stored.type, entry.stored.value,
                             newForm ? AdsMap::k_NEW_FORM : AdsMap::k_OLD_FORM);
      ++count;
    } catch (qx::kel::exception::Exception const&) {
      // An entry this form cannot carry (a zero character in an old-form string) is left out.
    }
  }
  if (newForm) {
    uint8_t const n[4] = {uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24)};
    list.writeAt(2, n, 4);
  }
  return list;
}

void Directory::QueueListsLocked() {
  for (Connection* c : connections_) {
    if (!c->browser || c->dropped || c->listQueued) continue;
    c->queue.push_back({{}, true});
    c->listQueued = true;
  }
}

void Directory::Received(Connection* from, qx::kel::AutoBuffer& message) {
  Outcome out;
  // Asked of the socket before the lock is taken, and only for the requests that change entries.
  uint8_t const first = message.size() != 0 ? message.data()[0] : 0;
  bool const changes = first == 0x01 || first == 0x02 || first == 0x16 || first == 0x17;
  Endpoint peer;
  bool local = false;
  if (changes) {
    IKovraSocketNoBlock* socket = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      socket = from->socket;
      if (socket != nullptr) socket->AddRef();
    }
    if (socket != nullptr) {
      local = PeerOf(socket, peer) && isLocal_(peer.address);
      socket->Release();
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (connections_.count(from) == 0 || from->dropped) return;
    qx::kel::AutoBuffer answer = Handle(from, message, local, peer, out);
    if (answer.size() != 0) from->queue.push_back({answer, false});
    // A peer that asks and never reads is not kept.
    if (from->queue.size() > k_MAX_QUEUED) {
      from->dropped = true;
      from->queue.clear();
      pendingDrops_.push_back(from);
    }
  }
  Finish(out, from);
}

void Directory::Closed(Connection* from) {
  std::lock_guard<std::mutex> hold(lock_);
  from->dropped = true;
  if (connections_.erase(from) != 0) closed_.push_back(from);
}

qx::kel::AutoBuffer Directory::Handle(Connection* from, qx::kel::AutoBuffer const& message, bool local,
                                      Endpoint const& peer, Outcome& out) {
  uint32_t const size = message.size();
  if (size == 0) return {};
  uint8_t const* b = message.data();
  uint8_t const* end = b + size;
  switch (b[0]) {
    case 0xFD: return Bytes({0xFE, 0x00, k_VERSION});
    case 0x04:
    case 0x18:
      from->browser = true;
      from->newForm = b[0] == 0x18;
      if (!from->listQueued) {
        from->queue.push_back({{}, true});
        from->listQueued = true;
      }
      return {};
    case 0x01: return Answer(Register(local, peer, b + 1, end, AdsMap::k_OLD_FORM, out));
    case 0x02: return Answer(Remove(local, peer, b + 1, end, AdsMap::k_OLD_FORM, out));
    case 0x16:
      if (size < 2) return Answer(KV_E_BAD_PACKET);
      return Answer(Register(local, peer, b + 2, end, AdsMap::k_NEW_FORM, out));
    case 0x17:
      if (size < 2) return Answer(KV_E_BAD_PACKET);
      return Answer(Remove(local, peer, b + 2, end, AdsMap::k_NEW_FORM, out));
    default: return Answer(KV_E_BAD_PACKET);
  }
}

int32_t Directory::Register(bool local, Endpoint const& peer, uint8_t const* cursor, uint8_t const* end, int form,
                            Outcome& out) {
  if (!local) return QX_E_ACCESS_DENIED;
  Entry entry;
  StoredEntry& s = entry.stored;
  if (!AdsMap::ReadEntry(cursor, end, form, s.name, s.type, s.value) || s.name.empty()) return KV_E_BAD_PACKET;
  s.owner = peer;
  s.kovra = form == AdsMap::k_OLD_FORM;
  uint64_t const now = NowMs();
  entry.since = now;
  AdsString const key = AdsMap::MakeKey(s.name, s.type);
  auto it = entries_.find(key);
  std::string verb = "registered ";
  if (it != entries_.end() && !(it->second.stored.owner == peer)) {
    if (AliveLocked(it->second, now, k_OWNER_SILENT_MS)) {
      out.log.push_back("refused " + Named(s) + " from " + ToText(peer) + ": held by " +
                        ToText(it->second.stored.owner));
      return QX_E_OBJECT_ALREADY_EXISTS;
    }
    verb = "took over from " + ToText(it->second.stored.owner) + ": ";
  } else if (it == entries_.end() && entries_.size() >= k_MAX_ENTRIES) {
    return QX_E_OUT_OF_RANGE;
  }
  bool const anotherForOwner = it == entries_.end() || !(it->second.stored.owner == peer);
  if (anotherForOwner && OwnedByLocked(peer) >= k_MAX_ENTRIES_PER_OWNER) {
    out.log.push_back("refused " + Named(s) + " from " + ToText(peer) + ": it holds " +
                      std::to_string(k_MAX_ENTRIES_PER_OWNER) + " entries");
    return QX_E_OUT_OF_RANGE;
  }
  out.log.push_back(verb + Named(s) + " for " + ToText(peer));
  targets_.try_emplace(Probed(s));
  entries_.insert_or_assign(key, std::move(entry));
  PruneTargetsLocked();
  out.changed = true;
  return S_OK;
}

size_t Directory::OwnedByLocked(Endpoint const& owner) const {
  size_t n = 0;
  for (auto const& [key, entry] : entries_) n += entry.stored.owner == owner ? 1 : 0;
  return n;
}

int32_t Directory::Remove(bool local, Endpoint const& peer, uint8_t const* cursor, uint8_t const* end, int form,
                          Outcome& out) {
  if (!local) return QX_E_ACCESS_DENIED;
  StoredEntry s;
  if (!AdsMap::ReadEntry(cursor, end, form, s.name, s.type, s.value)) return KV_E_BAD_PACKET;
  auto it = entries_.find(AdsMap::MakeKey(s.name, s.type));
  if (it == entries_.end()) return KV_E_NOT_FOUND;
  // Only the service that registered the entry names its ports, and only its owner removes it
  // while it answers.
  if (!SamePorts(it->second.stored.value, s.value)) return QX_E_ACCESS_DENIED;
  if (!(it->second.stored.owner == peer) && AliveLocked(it->second, NowMs(), k_OWNER_SILENT_MS)) {
    return QX_E_ACCESS_DENIED;
  }
  out.log.push_back("removed " + Named(it->second.stored) + " by " + ToText(peer));
  entries_.erase(it);
  PruneTargetsLocked();
  out.changed = true;
  return S_OK;
}

void Directory::PruneTargetsLocked() {
  std::set<Endpoint> used;
  for (auto const& [key, entry] : entries_) used.insert(Probed(entry.stored));
  for (auto it = targets_.begin(); it != targets_.end();) {
    it = used.count(it->first) != 0 ? std::next(it) : targets_.erase(it);
  }
}

void Directory::Step(ProbeLink& link, std::vector<ProbeLink::Datagram> const& answers) {
  uint64_t const now = NowMs();
  Outcome out;
  std::vector<ProbeLink::Datagram> probes;
  std::vector<Connection*> stalled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (ProbeLink::Datagram const& a : answers) {
      // FE 00, the probe's two bytes, 00 01: from the very endpoint probed, with its token.
      if (a.length != 6 || a.bytes[0] != k_PROBE_ANSWER || a.bytes[1] != 0 || a.bytes[4] != 0 || a.bytes[5] != 1) continue;
      auto it = targets_.find(a.to);
      if (it == targets_.end()) continue;
      uint16_t const token = uint16_t(a.bytes[2] | a.bytes[3] << 8);
      if (token == it->second.token || token == it->second.previousToken) it->second.lastAnswer = now;
    }
    bool erased = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = it->second;
      Endpoint const probed = Probed(e.stored);
      uint64_t const answered = targets_[probed].lastAnswer;
      if (!e.listed) {
        if (answered >= e.since) {
          e.listed = true;
          out.changed = true;
          out.log.push_back("restored " + Named(e.stored) + " for " + ToText(e.stored.owner));
        } else if (now - e.since >= k_RESTORE_WAIT_MS) {
          out.log.push_back("dropped stored " + Named(e.stored) + ": no answer from " + ToText(probed));
          it = entries_.erase(it);
          erased = out.changed = true;
          continue;
        }
      } else if (e.stored.kovra && !AliveLocked(e, now, k_DISCONNECT_TIMEOUT_MS)) {
        out.log.push_back("expired " + Named(e.stored) + ": no answer from " + ToText(probed));
        it = entries_.erase(it);
        erased = out.changed = true;
        continue;
      }
      ++it;
    }
    if (erased) PruneTargetsLocked();
    for (auto& [endpoint, target] : targets_) {
      if (now < target.nextProbe || endpoint.port == 0) continue;
      target.previousToken = target.token;
      target.token = nextToken_++;
      target.nextProbe = now + k_PROBE_INTERVAL_MS;
      ProbeLink::Datagram d{};
      d.to = endpoint;
      d.bytes[0] = k_PROBE;
      d.bytes[2] = uint8_t(target.token);
      d.bytes[3] = uint8_t(target.token >> 8);
      d.length = 4;
      probes.push_back(d);
    }
    for (Connection* c : connections_) {
      uint64_t const since = c->waitingSince.load();
      if (since != 0 && now - std::min(now, since) >= k_DISCONNECT_TIMEOUT_MS && !c->dropped) {
        c->dropped = true;
        c->queue.clear();
        pendingDrops_.push_back(c);
        out.log.push_back("dropped a connection whose window stayed shut");
      }
    }
  }
  std::vector<bool> const left = link.Send(probes);
  if (std::find(left.begin(), left.end(), false) != left.end()) {
    // The silence until the next probe is not the endpoint's.
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < probes.size(); ++i) {
      auto it = targets_.find(probes[i].to);
      if (i < left.size() && !left[i] && it != targets_.end()) it->second.excusedUntil = now + k_PROBE_INTERVAL_MS;
    }
  }
  Finish(out, nullptr);
  ReleaseClosed();
  SaveIfDirty();
}

void Directory::Finish(Outcome& out, Connection* also) {
  std::vector<Connection*> pump;
  std::vector<std::pair<Connection*, IKovraSocketNoBlock*>> drops;
  bool dropsLeft = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (out.changed) {
      ++stateVersion_;
      QueueListsLocked();
    }
    for (Connection* c : connections_) {
      if (c->dropped) continue;
      if (c == also || !c->queue.empty() || c->waitingSince.load() != 0) {
        c->AddRef();
        pump.push_back(c);
      }
    }
    // Never from inside a connection's own call: the directory's thread disconnects.
    if (also == nullptr) {
      for (Connection* c : pendingDrops_) {
        c->AddRef();
        if (c->socket != nullptr) c->socket->AddRef();
        drops.push_back({c, c->socket});
      }
      pendingDrops_.clear();
    }
    dropsLeft = !pendingDrops_.empty();
  }
  if (log_) {
    for (std::string const& line : out.log) log_(line);
  }
  for (Connection* c : pump) {
    Pump(c);
    c->Release();
  }
  // Outside every lock: the socket reports its closing to the connection, which then waits in
  // closed_ to be let go.
  for (auto [c, socket] : drops) {
    if (socket != nullptr) {
      socket->Disconnect();
      socket->Release();
    }
    Closed(c);
    c->Release();
  }
  if (ProbeLink* link = link_.load(); link != nullptr && (out.changed || dropsLeft)) link->Wake();
}

void Directory::Pump(Connection* c) {
  // One thread pumps a connection at a time; a call that finds it busy has it go round again.
  if (c->pumping.exchange(true)) {
    c->again = true;
    return;
  }
  for (;;) {
    c->again = false;
    PumpOnce(c);
    c->pumping = false;
    if (!c->again.load() || c->pumping.exchange(true)) break;
  }
  bool const waiting = c->waitingSince.load() != 0;
  if (ProbeLink* link = link_.load(); link != nullptr && waiting) link->Wake();
}

void Directory::PumpOnce(Connection* c) {
  IKovraSocketNoBlock* socket = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (c->dropped || c->socket == nullptr) return;
    socket = c->socket;
    socket->AddRef();
  }
  bool failed = false;
  for (;;) {
    if (!c->inFlight) {
      qx::kel::AutoBuffer next;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (!c->dropped && !c->queue.empty()) {
          Connection::Item item = std::move(c->queue.front());
          c->queue.pop_front();
          if (item.list) {
            c->listQueued = false;
            next = ListLocked(c->newForm);
          } else {
            next = item.bytes;
          }
        }
      }
      if (next.size() == 0) {
        c->waitingSince = 0;
        break;
      }
      if (Failed(socket->SendNoBlock(next))) {
        failed = true;
        break;
      }
      c->inFlight = true;
      c->lastRemaining = INT32_MAX;
    }
    int32_t remaining = 0;
    if (Failed(socket->FlushBuffer(remaining))) {
      failed = true;
      break;
    }
    if (remaining > 0) {
      // Still waiting for the window; the time counts from the last step forward.
      if (remaining < c->lastRemaining || c->waitingSince.load() == 0) c->waitingSince = NowMs();
      c->lastRemaining = remaining;
      break;
    }
    c->inFlight = false;
  }
  socket->Release();
  if (failed) {
    // The connection is closed or reset; its socket tells the receiver.
    std::lock_guard<std::mutex> hold(lock_);
    c->queue.clear();
    c->waitingSince = 0;
  }
}

void Directory::SaveIfDirty() {
  if (statePath_.empty()) return;
  uint32_t version;
  std::vector<StoredEntry> entries;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stateVersion_ == savedVersion_) return;
    version = stateVersion_;
    for (auto const& [key, entry] : entries_) entries.push_back(entry.stored);
  }
  std::string reason;
  if (!WriteStateFile(statePath_, EncodeState(entries), reason)) {
    // Reported whether or not logging is on: a directory that cannot keep its state must say so.
    std::fprintf(stderr, "kovra-directory: %s\n", reason.c_str());
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  savedVersion_ = version;
}

}  // namespace kvdirectory
