#pragma once
// Socket lists: snapshots of the sockets of one stream or endpoint.
//
// IKovraSockets is the host-facing list that an advertised service's GetSockets returns (not to
// be confused with the module's main interface kovra::IKovraSockets); KovraSockets implements
// it and holds a public reference on each socket. LockedSockets is the module's own list and
// holds an internal lock on each socket. Either way a socket stays alive while it is in a list,
// even after it has been closed, until the list is released.
//
// A list is filled by one thread and then used by one caller; its operations take no lock.

#include <atomic>
#include <cstdint>

#include "platform/guts_com.h"
#include "qx/kel/Guid.h"
#include "qx/kel/Vector.h"

class IKovraSocket;
class KovraSocket;

// {47EE1441-495D-11D1-AAC3-00A0249EA99A}
inline constexpr _GUID IID_IKOVRASOCKETS = {
    0x47EE1441, 0x495D, 0x11D1, {0xAA, 0xC3, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

class IKovraSockets : public IUnknown {
 public:
  // Back to the first socket.
  virtual void Reset() = 0;
  // The socket at the cursor (no reference added: the list keeps its own) and true; at the end a
  // null socket and false.
  virtual bool GetNext(IKovraSocket*& socket) = 0;
  virtual int32_t GetCount() = 0;

 protected:
  ~IKovraSockets() = default;
};

class KovraSockets : public IKovraSockets {
 public:
  KovraSockets() = default;
  KovraSockets(KovraSockets const&) = delete;
  KovraSockets& operator=(KovraSockets const&) = delete;

  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  void Reset() override;
  bool GetNext(IKovraSocket*& socket) override;
  // Raises qx::kel::exception::OutOfRange for a count beyond the range of int32_t.
  int32_t GetCount() override;

  // Appends the socket and takes a public reference on it.
  void Add(IKovraSocket* socket);
  // The same for one of the module's sockets, unless its last public reference is gone already
  // (its close is under way): such a socket is left out.
  void Add(KovraSocket* socket);

 protected:
  virtual ~KovraSockets();

 private:
  qx::kel::Vector<IKovraSocket*> sockets_;
  uint32_t cursor_ = 0;
  std::atomic<uint32_t> refCount_{1};
};

class LockedSockets : public IUnknown {
 public:
  LockedSockets() = default;
  LockedSockets(LockedSockets const&) = delete;
  LockedSockets& operator=(LockedSockets const&) = delete;

  // Answers IID_IUnknown only.
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

 protected:
  virtual ~LockedSockets();

 public:
  void Reset();
  bool GetNext(KovraSocket*& socket);
  int32_t GetCount();
  // Appends the socket and takes an internal lock on it.
  void Add(KovraSocket* socket);

 private:
  std::atomic<uint32_t> refCount_{1};
  qx::kel::Vector<KovraSocket*> sockets_;
  uint32_t cursor_ = 0;
};
