#pragma once
// The browser of one remote host's advertisements as the host sees it (getIKovraServerAds of the
// main interface), and the callback the host may register with it.

#include <cstdint>

#include "kovra/kvstatic/adsmap.h"
#include "platform/guts_com.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/Vector.h"

class MultiWaitEvent;

// {693D1E71-5202-11D1-AAC7-00A0249EA99A}
inline constexpr _GUID IID_IKOVRASERVERADS = {
    0x693D1E71, 0x5202, 0x11D1, {0xAA, 0xC7, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// Implemented by the host: told when the host's list was replaced by a later one, or when the
// directory connection was lost (always 0x8ABC0010). The results are not used.
class IServerCallBack : public IUnknown {
 public:
  virtual int32_t AdsChanged() = 0;
  virtual int32_t AdsLost(int32_t code) = 0;

 protected:
  ~IServerCallBack() = default;
};

// The caller's reply holder of WaitReply; all three must stay valid during the call.
struct CBuffer {
  qx::kel::Vector<AdEnumRecord>* list;  // receives one record per advertised service
  MultiWaitEvent* abortEvent;           // set by the caller to abandon the wait
  qx::kel::CriticalSection* listLock;   // held while the records are appended
};

class IKovraServerAds : public IUnknown {
 public:
  // Non-zero once the host's address is known or its lookup has ended.
  virtual int32_t WaitForNameLookup() = 0;
  // Opens the connection to the host's directory once the address is known.
  virtual void DoServicesLookup() = 0;
  // The host's IPv4 address (network order), 0 while unknown.
  virtual uint32_t GetPeerAddress() = 0;
  // S_OK, or E_FAIL when the callback is registered already.
  virtual int32_t InsertBrowser(IServerCallBack* browser) = 0;
  virtual void RemoveBrowser(IServerCallBack* browser) = 0;
  // S_OK with the records appended; E_ABORT on the caller's abort event; 0x8ABC0009 after
  // 2000 ms without a list; E_FAIL otherwise.
  virtual int32_t WaitReply(CBuffer& reply) = 0;

 protected:
  ~IKovraServerAds() = default;
};

