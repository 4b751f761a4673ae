#include "apps/directory/Directory.h"

#include <arpa/inet.h>

#include <atomic>
#include <utility>

#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"

namespace kvdirectory {

using namespace qx::kel;

namespace {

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

}  // namespace

// One connection to the directory, and its receiver.
class Directory::Connection final : public IKovraSocketReceiver {
 public:
  Connection(Directory* directory, IKovraSocket* socket) : directory_(directory), socket_(socket) {
    socket_->AddRef();
  }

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

  void Receive(qx::kel::AutoBuffer& message) override { directory_->Received(this, message); }
  void Status(uint32_t state, uint32_t, uint32_t) override {
    if (state == KOVRA_STATE_CLOSED) directory_->Closed(this);
  }
  void OnAccessTokenChange(IAccessToken const*) override {}

  IKovraSocket* Socket() const { return socket_; }

  // Whether the peer's address is one of this host's.
  bool PeerIsLocal(LocalCheck isLocal) const {
    qx::kel::AutoBuffer value;
    if (socket_->GetInfo(u"PEER_IP_ADDRESS", value) != 1 || value.size() != 4) return false;
    uint8_t const* b = value.data();  // most significant byte first
    uint32_t const address = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return isLocal(htonl(address));
  }

  // Under the directory's lock.
  bool browser = false;
  bool newForm = false;

 private:
  ~Connection() = default;

  Directory* directory_;
  IKovraSocket* socket_;
  std::atomic<uint32_t> refs_{1};
};

Directory::Directory(LocalCheck isLocal) : isLocal_(isLocal != nullptr ? isLocal : &qx::kel::osdep::IsLocalAddress) {}

Directory::~Directory() { Close(); }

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
  return refs_ == 0 ? 0 : --refs_;
}

int32_t Directory::NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) {
  if (socket == nullptr || receiver == nullptr) return E_INVALIDARG;
  ReleaseClosed();
  Connection* connection = new Connection(this, socket);
  {
    std::lock_guard<std::mutex> hold(lock_);
    connections_.insert(connection);
  }
  connection->AddRef();  // the module's
  *receiver = connection;
  return S_OK;
}

void Directory::Close() {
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
    c->Socket()->Release();
    c->Release();
  }
}

void Directory::ReleaseClosed() {
  std::vector<Connection*> done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    done.swap(closed_);
  }
  for (Connection* c : done) {
    c->Socket()->Release();
    c->Release();
  }
}

size_t Directory::EntryCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

qx::kel::AutoBuffer Directory::ListMessage(bool newForm) {
  std::lock_guard<std::mutex> hold(lock_);
  return ListLocked(newForm);
}

qx::kel::AutoBuffer Directory::ListLocked(bool newForm) {
  qx::kel::AutoBuffer list = newForm ? Bytes({0x8E, 0x00, 0, 0, 0, 0}) : Bytes({0x84});
  uint32_t count = 0;
  for (auto const& [key, entry] : entries_) {
    try {
      AdsMap::SerializeEntry(list, entry.name, entry.type, entry.value,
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

void Directory::Received(Connection* from, qx::kel::AutoBuffer& message) {
  bool changed = false;
  qx::kel::AutoBuffer answer;
  // Asked of the socket before the lock is taken, and only for the requests that change entries.
  uint8_t const first = message.size() != 0 ? message.data()[0] : 0;
  bool const local = (first == 0x01 || first == 0x02 || first == 0x16 || first == 0x17) && from->PeerIsLocal(isLocal_);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (connections_.count(from) == 0) return;
    answer = Handle(from, message, local, changed);
  }
  if (answer.size() != 0) from->Socket()->Send(answer, k_SEND_TIMEOUT);
  if (changed) SendToBrowsers();
}

void Directory::Closed(Connection* from) {
  std::lock_guard<std::mutex> hold(lock_);
  if (connections_.erase(from) != 0) closed_.push_back(from);
}

qx::kel::AutoBuffer Directory::Handle(Connection* from, qx::kel::AutoBuffer const& message, bool local, bool& changed) {
  uint32_t const size = message.size();
  if (size == 0) return {};
  uint8_t const* b = message.data();
  uint8_t const* end = b + size;
  switch (b[0]) {
    case 0xFD: return Bytes({0xFE, 0x00, k_VERSION});
    case 0x04:
      from->browser = true;
      from->newForm = false;
      return ListLocked(false);
    case 0x18:
      from->browser = true;
      from->newForm = true;
      return ListLocked(true);
    case 0x01: return Answer(Register(local, b + 1, end, AdsMap::k_OLD_FORM, changed));
    case 0x02: return Answer(Remove(local, b + 1, end, AdsMap::k_OLD_FORM, changed));
    case 0x16:
      if (size < 2) return Answer(KV_E_BAD_PACKET);
      return Answer(Register(local, b + 2, end, AdsMap::k_NEW_FORM, changed));
    case 0x17:
      if (size < 2) return Answer(KV_E_BAD_PACKET);
      return Answer(Remove(local, b + 2, end, AdsMap::k_NEW_FORM, changed));
    default: return Answer(KV_E_BAD_PACKET);
  }
}

int32_t Directory::Register(bool local, uint8_t const* cursor, uint8_t const* end, int form, bool& changed) {
  if (!local) return QX_E_ACCESS_DENIED;
  Entry entry;
  if (!AdsMap::ReadEntry(cursor, end, form, entry.name, entry.type, entry.value) || entry.name.empty()) {
    return KV_E_BAD_PACKET;
  }
  AdsString const key = AdsMap::MakeKey(entry.name, entry.type);
  entries_.insert_or_assign(key, std::move(entry));
  changed = true;
  return S_OK;
}

int32_t Directory::Remove(bool local, uint8_t const* cursor, uint8_t const* end, int form, bool& changed) {
  if (!local) return QX_E_ACCESS_DENIED;
  Entry entry;
  if (!AdsMap::ReadEntry(cursor, end, form, entry.name, entry.type, entry.value)) return KV_E_BAD_PACKET;
  auto it = entries_.find(AdsMap::MakeKey(entry.name, entry.type));
  if (it == entries_.end()) return KV_E_NOT_FOUND;
  // Only the service that registered the entry names its ports.
  if (!SamePorts(it->second.value, entry.value)) return QX_E_ACCESS_DENIED;
  entries_.erase(it);
  changed = true;
  return S_OK;
}

void Directory::SendToBrowsers() {
  struct Target {
    IKovraSocket* socket;
    bool newForm;
  };
  std::vector<Target> targets;
  qx::kel::AutoBuffer lists[2];
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (Connection* c : connections_) {
      if (!c->browser) continue;
      c->Socket()->AddRef();
      targets.push_back({c->Socket(), c->newForm});
    }
    if (!targets.empty()) {
      lists[0] = ListLocked(false);
      lists[1] = ListLocked(true);
    }
  }
  for (Target const& t : targets) {
    t.socket->Send(lists[t.newForm ? 1 : 0], k_SEND_TIMEOUT);
    t.socket->Release();
  }
}

}  // namespace kvdirectory
