#pragma once
// A client socket: the host's end of a connection to a named service on a named host. It
// connects in the background (the main endpoint's connect machine) and never gives up: when its
// connection is lost or refused it goes back to connecting until the host releases it.
//
// Flags: 0x1 listed in the main endpoint's connecting list (changed under the connecting-list
// lock); 0x2 holds its host's browser (under the browser-list lock); 0x4 the socket is a
// browser's own connection to its host's directory (its receiver is that browser, on which it
// holds no reference of its own).
//
// The connect machine's per-attempt fields (ticks, peer address and port, attempt id, fallback)
// are read and written only on the shelter thread, or before the socket is listed.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/StringBase.h"

class ClientSocket;
class MainSocket;
class ServerAds;
class IKovraSession;
namespace oru {
class Session;
}

// {B8775CA1-5495-11D1-AAC8-00A0249EA99A}
inline constexpr _GUID IID_CLIENTSOCKET = {
    0xB8775CA1, 0x5495, 0x11D1, {0xAA, 0xC8, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};

// Makes a client socket of the main endpoint, with its receiver and session, that the connect
// machine does not see yet (MainSocket::addConnecting hands it over); out, when not null, is set
// to it before the receiver is told anything. It takes the new socket's message lock, so no lock
// that comes after message locks may be held by the caller. The host name is neither null nor
// empty. Raises std::bad_alloc.
ClientSocket* MakeClientSocket(MainSocket* main, IKovraSession const* session, char16_t const* hostName,
                               char16_t const* serviceName, char16_t const* serviceType,
                               IKovraSocketReceiver* receiver, bool noBlock, IKovraSocket** out = nullptr);
// Makes a client socket (blocking, or in no-block mode) and hands it to the connect machine;
// E_INVALIDARG for a null or empty host.
int32_t NewSocket(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                  char16_t const* serviceType, IKovraSocketReceiver* receiver, bool noBlock, IKovraSocket** out);
int32_t NewClientSocket(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                        char16_t const* serviceType, IKovraSocketReceiver* receiver, IKovraSocket*& out);
int32_t NewClientSocketNoBlock(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                               char16_t const* serviceType, IKovraSocketReceiver* receiver,
                               IKovraSocketNoBlock*& out);

class ClientSocket final : public KovraSocket {
 public:
  using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

  static constexpr uint32_t k_FLAG_CONNECTING = 0x1;
  static constexpr uint32_t k_FLAG_HAS_BROWSER = 0x2;
  static constexpr uint32_t k_FLAG_DIRECTORY = 0x4;

  ClientSocket(MainSocket* main, oru::Session* session, char16_t const* hostName, char16_t const* serviceName,
               char16_t const* serviceType, bool noBlock);

  int32_t QueryInterface(_GUID const& iid, void** out) override;
  void Releasing() override;
  void Reset(int32_t code) override;
  WideString Service() override;

  // --- connect machine ---
  void newAttempt();
  void reconnect();
  bool reportDue() const;
  bool isLate() const { return ticks_ > 11; }
  // One more second of the current attempt, and the report schedule started over.
  void countTick() { ++ticks_; }
  void restartTicks() { ticks_ = 0; }
  // The peer of the current attempt: its address (network order) once the host's name is
  // known, then its port (host order) once the service's is.
  void setPeerAddress(uint32_t address) { peerAddress_ = address; }
  void setPeer(uint32_t address, uint16_t port) {
    peerAddress_ = address;
    peerPort_ = port;
  }
  // Whether a datagram from sender that names attemptId answers the current attempt.
  bool isAnsweredBy(sockaddr_in const& sender, uint16_t attemptId) const;
  uint16_t attemptId() const { return attemptId_; }
  // Only the plain request (no extended part) goes from now on, for the socket's life.
  void fallBackToPlainRequest() { fallback_ = 1; }
  bool sendsPlainRequest() const { return fallback_ != 0; }
  // The status notice of the current status, under the message lock.
  void notifyStatus();
  // Marks the socket connected when it still waits for its reply (state 3, open): status 4,
  // receiver calls opened. False when the reply came too late for it.
  bool completeConnect();
  // Builds the connect request for this attempt on the given stream; false when it would not fit
  // in one datagram (nothing to send then).
  bool buildConnectRequest(qx::kel::AutoBuffer& request, uint32_t streamId, bool newConnection,
                           WideString const& vendor);

  // Where the session puts the user's identity into a connect request: the number of 16-byte
  // identity entries appended (0 without a session).
  uint16_t writeAccessToken(qx::kel::AutoBuffer& request);
  // Where a domain session puts its logon block (extended requests only): true when written.
  bool writeLogonData(qx::kel::AutoBuffer& request);

  uint32_t flags() const { return flags_.load(std::memory_order_acquire); }
  void setFlags(uint32_t bits) { flags_.fetch_or(bits, std::memory_order_acq_rel); }
  void clearFlags(uint32_t bits) { flags_.fetch_and(~bits, std::memory_order_acq_rel); }

  WideString const& hostName() const { return hostName_; }
  WideString const& serviceName() const { return serviceName_; }
  WideString const& serviceType() const { return serviceType_; }

  // --- the host's browser, under the browser-list lock ---
  // Null unless flag 0x2 is set.
  ServerAds* browser() const { return browser_; }
  // Takes over the caller's reference to browser and sets flag 0x2.
  void attachBrowser(ServerAds* browser) {
    browser_ = browser;
    setFlags(k_FLAG_HAS_BROWSER);
  }
  // Hands the browser's reference to the caller and clears flag 0x2; null when none is held or
  // the socket is a directory connection (which holds no reference: it keeps its browser).
  ServerAds* detachBrowser();
  // Marks a browser's own directory connection (flag 0x4), before the socket is listed: browser
  // is its receiver, on which it takes no reference; flag 0x2 unless the socket is already closed.
  void markDirectoryConnection(ServerAds* browser);

 private:
  ~ClientSocket() override;

  std::atomic<uint32_t> flags_{0};
  // Fields of the connect machine.
  uint32_t ticks_ = 0;
  uint32_t peerAddress_ = 0;  // network order; 0 between attempts
  uint16_t peerPort_ = 0;     // host order; 0 between attempts
  uint16_t attemptId_ = 0;
  uint8_t fallback_ = 0;
  // The host's browser while flag 0x2 is set (a reference of its own unless flag 0x4).
  ServerAds* browser_ = nullptr;
  oru::Session* session_;
  MainSocket* main_;
  WideString hostName_;
  WideString serviceName_;
  WideString serviceType_;
};
