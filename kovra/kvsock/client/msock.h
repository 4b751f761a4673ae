#pragma once
// The process-wide client endpoint: one UDP endpoint on the first free port of 5000..5999 that
// every client socket of the process sends and receives through, and the "MainSocket.Shelter"
// thread that runs the connect machine of every connecting socket.
//
// It keeps two lists: the client sockets that are connecting (each holding one internal lock of
// its socket) and the browsers of server ads (one per remote host; the list holds no reference,
// a browser leaves it at its own last release). The sessions' list is process-wide.
//
// Lifetime: made on first use by instance(), with its own lock (count 1); its UDP endpoint and
// every browser hold one further lock while they exist. shutdown() takes it out of use, stops the
// shelter thread, closes and releases the UDP endpoint and gives the own lock back, waiting at
// most 5000 ms for the destruction. Sockets and browsers made later get a new main endpoint.
//
// Lock order (outer first): a client socket's message lock, the connecting-list lock, the
// browser-list lock, a browser's own lock. The sideband and session locks are innermost. Making a
// client socket takes its message lock, so no socket is made under the list locks (a browser
// makes its directory socket first and keeps it under them).

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kovra/kvsock/endpoint/realsock.h"
#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"
#include "qx/kel/osdep/Event.h"
#include "qx/kel/osdep/Thread.h"

class ClientSocket;
class ServerAds;
class IKovraSession;
class MainSocket;
namespace oru {
class Session;
}

// Runs the connect machine for its main endpoint; destroying it joins the thread.
class ShelterThread final : public qx::kel::osdep::Thread {
 public:
  explicit ShelterThread(MainSocket* owner) : owner_(owner) {}
  ~ShelterThread() override { join(); }

 protected:
  int32_t proc() override;

 private:
  MainSocket* owner_;
};

class MainSocket final : public IRealSocketReceiver {
 public:
  using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

  // The main endpoint, made and started on first use (no lock added for the caller).
  static MainSocket* instance();
  // Shuts the current main endpoint down when there is one (the host's last clean-up).
  static void shutdownCurrent();

  explicit MainSocket(RealSocket* endpoint);
  MainSocket(MainSocket const&) = delete;
  MainSocket& operator=(MainSocket const&) = delete;

  void start();
  void stop();
  void shutdown();
  // Whether the UDP endpoint is open; when it is not (no free port of 5000..5999 when it was
  // opened), it tries to bind again first. One thread tries at a time; the others answer false.
  bool ensureBound();

  // --- IRealSocketReceiver ---
  void ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  void ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) override;
  void SockConnLost(Distributor* peer, WideString const& serviceKey, int32_t code) override;
  void ConnectionLost(Distributor* peer, int32_t code) override;
  void Lock() override;
  void Unlock() override;

  // --- connecting sockets ---
  void addConnecting(ClientSocket* socket);
  void removeConnecting(ClientSocket* socket);
  void unlinkConnecting(ClientSocket* socket);  // connecting-list lock held by the caller
  ClientSocket* takeConnecting(sockaddr_in const& sender, uint16_t attemptId);
  qx::kel::CriticalSection& connectingLock() { return connectingLock_; }

  // --- browsers of server ads ---
  ServerAds* getServerAds(WideString const& hostName);
  ServerAds* findServerAds(WideString const& hostName);  // browser-list lock held by the caller
  bool attachServerAds(ClientSocket* socket);
  ServerAds* serverAdsOf(ClientSocket* socket);
  void removeServerAds(ServerAds* browser);
  qx::kel::CriticalSection& browserListLock() { return browserLock_; }

  // --- sessions ---
  // The list is the process's, not one main endpoint's: a session outlives the main endpoint it
  // was made with (a clean-up and a new start-up), and the sockets made from it afterwards still
  // carry its identity.
  static void addSession(oru::Session* session);
  static void removeSession(oru::Session* session);
  static oru::Session* findSession(IKovraSession const* session);

  // --- sideband: connect replies and error replies for the shelter thread ---
  void queueSideband(uint32_t id, sockaddr_in const& sender, KovraPacket const& packet, int length);
  void deliverSideband();

  // Wakes the shelter thread (a browser's lookup ended or its list arrived, a socket is listed).
  void wakeShelter() { shelterEvent_.set(); }

  // The UDP endpoint; null once stopped.
  RealSocket* endpoint() const { return endpoint_.load(std::memory_order_acquire); }
  WideString const& vendor() const { return vendor_; }

  // --- the connect machine, on the shelter thread ---
  void ShelterThreadProc();
  void connectStep(ClientSocket* socket, uint32_t state, bool timedOut);
  void connectFailed(ClientSocket* socket, bool timedOut, int32_t code);

 private:
  friend class MainSocketTesting;
  ~MainSocket();

  void processReply(sockaddr_in const& sender, KovraPacket& packet, int length);
  void processErrorReply(sockaddr_in const& sender, KovraPacket& packet, int length);
  void sendRequest(ClientSocket* socket, Distributor* stream, uint32_t address, uint16_t port, bool timedOut);

  // Fields.
  std::atomic<uint32_t> lockCount_{1};
  std::vector<ClientSocket*> connecting_;
  qx::kel::CriticalSection connectingLock_;
  ShelterThread* shelter_ = nullptr;
  qx::kel::osdep::Event shelterEvent_{false, false};
  std::atomic<uint8_t> stop_{0};
  std::vector<ServerAds*> browsers_;
  qx::kel::CriticalSection browserLock_;
  std::atomic<RealSocket*> endpoint_;
  uint8_t opened_ = 0;
  std::atomic<bool> binding_{false};
  // Set by the destructor; shared with the shutdown that waits for it, so that a destruction
  // after that wait has ended signals an event nobody waits on any more.
  std::shared_ptr<qx::kel::osdep::Event> destroyEvent_;
  WideString vendor_;
  qx::kel::CriticalSection sidebandLock_;
  SidebandQueue sideband_;

  // Whether the last pass saw an open connecting socket: only then does the shelter thread wake
  // by itself once a second. Kept per main endpoint, so that the thread of a main endpoint being
  // shut down and that of its successor never steer each other's waits.
  uint8_t periodic_ = 0;

  // Shelter passes completed (for tests).
  std::atomic<uint64_t> passes_{0};

  static MainSocket* mainSocket_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> csMain_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> sessionLock_;
  static qx::platform::ModuleStatic<std::vector<oru::Session*>> sessions_;
};

// Test seam: what the shelter thread is doing, and the current main endpoint.
class MainSocketTesting {
 public:
  // The current main endpoint without making one (null when there is none).
  static MainSocket* Current();
  static uint64_t Passes(MainSocket& m) { return m.passes_.load(std::memory_order_acquire); }
  // Threads waiting on the shelter event right now (1 while the shelter thread waits).
  static uint32_t ShelterWaiters(MainSocket& m);
  static uint32_t LockCount(MainSocket& m) { return m.lockCount_.load(std::memory_order_acquire); }
  static size_t ConnectingCount(MainSocket& m);
  static size_t BrowserCount(MainSocket& m);
  static size_t SidebandCount(MainSocket& m);
  static uint16_t EndpointPort(MainSocket& m) {
    RealSocket* e = m.endpoint();
    return e != nullptr ? e->OwnPort() : 0;
  }
};
