#pragma once
// A plain UDP socket on 127.0.0.1 that plays a host's directory (port 2343 by default) or any
// other server port in tests of the client side. It speaks just enough of the protocol by hand:
// it takes connect requests, answers them with a connect reply or an error reply (or not at
// all), and carries small messages over the stream under protocol version 0x100 (12-byte data
// header, every received data packet acknowledged at once).

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <atomic>
#include <functional>
#include <vector>

#include "kovra/kvsock/client/svrads.h"
#include "support/clock.h"

class RawDirectory {
 public:
  struct Datagram {
    sockaddr_in from;
    std::vector<uint8_t> bytes;
  };

  explicit RawDirectory(uint16_t port = 2343);
  ~RawDirectory();
  RawDirectory(RawDirectory const&) = delete;
  RawDirectory& operator=(RawDirectory const&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  // The next datagram of any kind (nothing within the real-time limit: none).
  std::optional<Datagram> Receive(int limitMs = 5000);
  // The next connect request; other datagrams met on the way are handled as NextMessage does.
  std::optional<Datagram> NextRequest(int limitMs = 5000);
  void SendTo(sockaddr_in const& to, std::vector<uint8_t> const& bytes);

  // Answers a request: a plain reply (12 bytes) or an extended one with the given version, and
  // remembers the client (its address and socket id) for the stream.
  void Accept(Datagram const& request, bool extended = true, uint16_t version = 0x0100, uint32_t serverSocketId = 77,
              uint32_t serverStreamId = 0x5150);
  // An error reply to the request: 0x20, its bytes 1..3, the code.
  void Refuse(Datagram const& request, uint32_t code);

  // The next whole message from the accepted client (every data packet acknowledged on the way,
  // connect requests ignored); nothing within the limit: none.
  std::optional<std::vector<uint8_t>> NextMessage(int limitMs = 5000);
  // Sends one small message to the accepted client's socket.
  void SendMessage(std::vector<uint8_t> const& message);
  // Acknowledges whatever arrives for the given real time (keeps the client's stream quiet).
  void Drain(int forMs);

 private:
  // Handles a stream datagram; answers the payload of a new in-order data message.
  std::optional<std::vector<uint8_t>> HandleStream(Datagram const& d);
  void SendAck();

  int fd_ = -1;
  uint16_t port_;
  sockaddr_in client_{};
  uint32_t clientSocketId_ = 0;
  uint16_t expected_ = 0;  // next sequence number due from the client
  uint16_t nextOut_ = 0;   // sequence number of the next message to the client
};

// Wire helpers for tests: little-endian fields, and the directory's list messages.
uint16_t Le16(std::vector<uint8_t> const& b, size_t at);
uint32_t Le32(std::vector<uint8_t> const& b, size_t at);
// One old-form entry: name and type as UTF-16LE with a zero unit each, port most significant
// byte first, value name and type likewise, data length (32-bit) and data.
std::vector<uint8_t> OldFormEntry(char16_t const* name, char16_t const* type, uint16_t port);

// Helpers of the client-side tests: a recording IServerCallBack, the list messages of a
// directory, and stepping the shelter thread through timed-out passes on the movable clock.

class MainSocket;

class RecordingCallBack : public IServerCallBack {
 public:
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t AdsChanged() override;
  int32_t AdsLost(int32_t code) override;

  std::atomic<int> changed{0};
  std::atomic<int> lost{0};
  std::atomic<int32_t> lostCode{0};
  // Runs inside AdsChanged (on the thread that delivers the list).
  std::function<void()> onChanged;
};

// 84 followed by the old-form entries given.
std::vector<uint8_t> OldFormList(std::vector<std::vector<uint8_t>> const& entries);
// 8E, one skipped byte, then a new-form map of (name, type, slot 1 port) entries.
struct NewEntry {
  char16_t const* name;
  char16_t const* type;
  uint16_t port;
};
std::vector<uint8_t> NewFormList(std::vector<NewEntry> const& entries);

// Lets the shelter thread reach its timed wait, moves the clock by one shelter wait and waits
// until that timed-out pass has ended. False when the thread did not get there.
bool ShelterTick(MainSocket& main, qx::test::VirtualClock& clock);
// Waits until the shelter thread has finished a pass begun after this call (no clock moved).
bool ShelterSettle(MainSocket& main);

// Shuts the current main endpoint down, moving the clock so that a wait for its destruction
// ends even when something still holds it.
void ShutdownMainEndpoint(qx::test::VirtualClock& clock);
