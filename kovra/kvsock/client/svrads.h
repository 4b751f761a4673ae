#pragma once
// The browser of one remote host's advertisements (ServerAds): it resolves the host's name on a
// one-shot "ServerAds.Lookup" thread, keeps a client connection to that host's directory
// (service "KovraClassifieds", type "CLASSADS", port 2343), asks it for the host's list of
// advertisements and answers the port lookups of the connect machine and of service queries
// from that list. The host may register callbacks (IServerCallBack) that hear of later lists and
// of the loss of the directory, and may wait for the list and read it as records.
//
// Browsing messages (each one message of the directory connection):
//   to the directory:   FD 04 01 02 03 04 on connecting; 04 (version 0..2) or 18 00 (3 or more)
//                       to ask for the list
//   from the directory: FE b1 b2 (b2 its version) or FF (version 1); 84 + an old-form map, or
//                       8E + one byte + a new-form map: the list. Other messages are ignored.
//
// There is one browser per host name (compared without regard to case), shared through the main
// endpoint's list. Lock order: the main endpoint's connecting-list lock, its browser-list lock,
// then this browser's lock. The callback lock is taken with none of those held.

#include <atomic>
#include <cstdint>
#include <set>

#include "kovra/kvsock/IKovraServerAds.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvstatic/MultiWaitEvent.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"
#include "qx/kel/osdep/Event.h"
#include "qx/kel/osdep/Thread.h"

class MainSocket;
class ServerAds;

// The work of the main interface's getIKovraServerAds: the browser of the host (made on first
// use, with its name lookup started) with one reference for the caller, and 1. The empty name
// has its browser like any other, whose lookup fails with 0x8ABC0008. A null host name, or no
// place for the result, is refused with E_INVALIDARG and makes nothing.
int32_t GetIKovraServerAds(char16_t const* hostName, IKovraServerAds** serverAds);

// Resolves its browser's host name once; destroying it waits for the lookup to end.
class LookupThread final : public qx::kel::osdep::Thread {
 public:
  explicit LookupThread(ServerAds* owner) : owner_(owner) {}
  ~LookupThread() override { join(); }

 protected:
  int32_t proc() override;

 private:
  ServerAds* owner_;
};

class ServerAds final : public IKovraSocketReceiver, public IKovraServerAds {
 public:
  using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

  static constexpr uint32_t k_WAIT_REPLY_MS = 2000;
  static constexpr uint32_t k_LOOKUP_INTERVAL_S = 60;

  // Made by the main endpoint under its browser-list lock, with one reference for the caller.
  ServerAds(MainSocket* main, WideString const& hostName);
  ServerAds(ServerAds const&) = delete;
  ServerAds& operator=(ServerAds const&) = delete;

  // --- IUnknown (both interfaces) ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // --- IKovraSocketReceiver: the directory connection ---
  void Receive(qx::kel::AutoBuffer& message) override;
  void Status(uint32_t state, uint32_t error, uint32_t elapsedMs) override;
  void OnAccessTokenChange(IAccessToken const* token) override;

  // --- IKovraServerAds ---
  int32_t WaitForNameLookup() override;
  void DoServicesLookup() override;
  uint32_t GetPeerAddress() override;
  int32_t InsertBrowser(IServerCallBack* browser) override;
  void RemoveBrowser(IServerCallBack* browser) override;
  int32_t WaitReply(CBuffer& reply) override;

  // --- for the rest of the module ---
  void StartNameLookup();
  int32_t GetLookupStatus();
  int32_t GetServicePort(WideString const& serviceName, WideString const& serviceType, uint16_t& port);
  bool LookupPort(WideString const& serviceName, WideString const& serviceType, uint16_t slot, uint32_t& address,
                  uint16_t& port);
  bool GetStatus(int32_t& status);
  qx::kel::Vector<ServiceDataRecord> GetServiceData();
  void SendListRequest(uint32_t version);
  // Whether the browser goes by this host name (compared without regard to case).
  bool HasHostName(WideString const& hostName);

  // The lookup, on the "ServerAds.Lookup" thread.
  void runLookup();

 private:
  friend class ServerAdsTesting;
  ~ServerAds();

  // Calls every registered callback; a callback removed meanwhile is skipped.
  template <class Call>
  void notifyBrowsers(Call call);
  // The directory socket with a reference added, or null.
  IKovraSocket* takeDirectorySocket();
  // The host's address is known and no directory socket exists (browser-list lock held).
  bool wantsDirectorySocket();

  MainSocket* mainSocket_;
  WideString hostName_;
  int32_t status_ = 0;
  uint32_t peerAddress_ = 0;
  std::atomic<uint32_t> refCount_{1};
  AdsMap ads_;
  IKovraSocket* directorySocket_ = nullptr;
  LookupThread* lookupThread_ = nullptr;
  uint32_t lastLookupTime_ = 0;
  std::set<IServerCallBack*> browsers_;
  qx::kel::CriticalSection browsersLock_;
  MultiWaitEvent replyEvent_{true, false};
  qx::kel::osdep::Event lookupDone_{true, false};
  qx::kel::CriticalSection lock_;
  bool lookupRunning_ = false;
  bool leaving_ = false;  // its last reference is going: no longer found by name
  bool awaitingFirstList_ = true;
  bool forceLookup_ = true;
};

// Test seam.
class ServerAdsTesting {
 public:
  static uint32_t RefCount(ServerAds& b) { return b.refCount_.load(std::memory_order_acquire); }
  static bool HasDirectorySocket(ServerAds& b);
  static bool HasLookupThread(ServerAds& b);
  static bool LookupRunning(ServerAds& b);
  static uint32_t ReplyWaiters(ServerAds& b) { return b.replyEvent_.waiterCount(); }
  static uint32_t LookupDoneWaiters(ServerAds& b) { return qx::kel::osdep::testing::waitingTasks(b.lookupDone_); }
  static uint32_t AdsCount(ServerAds& b) { return b.ads_.size(); }
};
