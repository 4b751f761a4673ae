#include "kovra/kvsock/KovraSocketList.h"

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/NumericCast.h"

// ---------------------------------------------------------------------------------------------
// KovraSockets

KovraSockets::~KovraSockets() {
  for (IKovraSocket* socket : sockets_) socket->Release();
}

int32_t KovraSockets::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKETS)) return E_NOINTERFACE;
  *out = static_cast<IKovraSockets*>(this);
  AddRef();
  return S_OK;
}

uint32_t KovraSockets::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t KovraSockets::Release() {
  uint32_t left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void KovraSockets::Reset() { cursor_ = 0; }

bool KovraSockets::GetNext(IKovraSocket*& socket) {
  if (cursor_ >= sockets_.size()) {
    socket = nullptr;
    return false;
  }
  socket = sockets_[cursor_++];
  return true;
}

int32_t KovraSockets::GetCount() { return qx::kel::NumericCast<int32_t>(sockets_.size()); }

void KovraSockets::Add(IKovraSocket* socket) {
  sockets_.push_back(socket);  // may raise std::bad_alloc; nothing is taken then
  socket->AddRef();
}

void KovraSockets::Add(KovraSocket* socket) {
  if (!socket->TryAddRef()) return;
  try {
    sockets_.push_back(socket);
  } catch (...) {
    socket->Release();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// LockedSockets

LockedSockets::~LockedSockets() {
  for (KovraSocket* socket : sockets_) socket->Unlock();
}

int32_t LockedSockets::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
  *out = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

uint32_t LockedSockets::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t LockedSockets::Release() {
  uint32_t left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void LockedSockets::Reset() { cursor_ = 0; }

bool LockedSockets::GetNext(KovraSocket*& socket) {
  if (cursor_ >= sockets_.size()) {
    socket = nullptr;
    return false;
  }
  socket = sockets_[cursor_++];
  return true;
}

int32_t LockedSockets::GetCount() { return qx::kel::NumericCast<int32_t>(sockets_.size()); }

void LockedSockets::Add(KovraSocket* socket) {
  sockets_.push_back(socket);
  socket->Lock();
}
