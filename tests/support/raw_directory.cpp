#include "support/raw_directory.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kovra/kvsock/client/msock.h"

namespace {

uint64_t RealMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutUtf16z(std::vector<uint8_t>& b, char16_t const* text) {
  for (; *text != 0; ++text) Put16(b, static_cast<uint16_t>(*text));
  Put16(b, 0);
}

}  // namespace

uint16_t Le16(std::vector<uint8_t> const& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(std::vector<uint8_t> const& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

std::vector<uint8_t> OldFormEntry(char16_t const* name, char16_t const* type, uint16_t port) {
  std::vector<uint8_t> b;
  PutUtf16z(b, name);
  PutUtf16z(b, type);
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  PutUtf16z(b, u"");
  PutUtf16z(b, u"");
  Put32(b, 0);
  return b;
}

RawDirectory::RawDirectory(uint16_t port) : port_(port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

RawDirectory::~RawDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RawDirectory::Datagram> RawDirectory::Receive(int limitMs) {
  if (fd_ < 0) return std::nullopt;
  pollfd wait{fd_, POLLIN, 0};
  if (::poll(&wait, 1, limitMs) <= 0) return std::nullopt;
  Datagram d{};
  d.bytes.resize(2048);
  socklen_t length = sizeof d.from;
  ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &length);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(n));
  return d;
}

void RawDirectory::SendTo(sockaddr_in const& to, std::vector<uint8_t> const& bytes) {
  (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
}

std::optional<RawDirectory::Datagram> RawDirectory::NextRequest(int limitMs) {
  uint64_t const end = RealMs() + static_cast<uint64_t>(limitMs);
  for (;;) {
    uint64_t const now = RealMs();
    if (now >= end) return std::nullopt;
    auto d = Receive(static_cast<int>(end - now));
    if (!d) return std::nullopt;
    if (!d->bytes.empty() && d->bytes[0] == 0x01) return d;
    HandleStream(*d);
  }
}

void RawDirectory::Accept(Datagram const& request, bool extended, uint16_t version, uint32_t serverSocketId,
                          uint32_t serverStreamId) {
  client_ = request.from;
  clientSocketId_ = Le32(request.bytes, 4);
  std::vector<uint8_t> reply{0x02, static_cast<uint8_t>(extended ? 0x40 : 0x00), request.bytes[2], request.bytes[3]};
  Put32(reply, serverSocketId);
  Put32(reply, serverStreamId);
  if (extended) Put16(reply, version);
  SendTo(request.from, reply);
}

void RawDirectory::Refuse(Datagram const& request, uint32_t code) {
  std::vector<uint8_t> reply{0x20, request.bytes[1], request.bytes[2], request.bytes[3]};
  Put32(reply, code);
  SendTo(request.from, reply);
}

void RawDirectory::SendAck() {
  std::vector<uint8_t> ack{0x11, 0x00};
  Put16(ack, static_cast<uint16_t>(expected_ - 1));
  Put16(ack, 10);
  SendTo(client_, ack);
}

std::optional<std::vector<uint8_t>> RawDirectory::HandleStream(Datagram const& d) {
  if (d.bytes.size() < 12 || d.bytes[0] != 0x10) return std::nullopt;
  uint16_t const sequence = Le16(d.bytes, 2);
  std::optional<std::vector<uint8_t>> message;
  if (sequence == expected_) {
    ++expected_;
    bool const control = (d.bytes[1] & 0x10) != 0;
    if (!control) message.emplace(d.bytes.begin() + 12, d.bytes.end());
  }
  SendAck();
  return message;
}

std::optional<std::vector<uint8_t>> RawDirectory::NextMessage(int limitMs) {
  uint64_t const end = RealMs() + static_cast<uint64_t>(limitMs);
  for (;;) {
    uint64_t const now = RealMs();
    if (now >= end) return std::nullopt;
    auto d = Receive(static_cast<int>(end - now));
    if (!d) return std::nullopt;
    if (auto m = HandleStream(*d)) return m;
  }
}

void RawDirectory::Drain(int forMs) {
  uint64_t const end = RealMs() + static_cast<uint64_t>(forMs);
  for (uint64_t now = RealMs(); now < end; now = RealMs()) {
    auto d = Receive(static_cast<int>(end - now));
    if (!d) return;
    HandleStream(*d);
  }
}

void RawDirectory::SendMessage(std::vector<uint8_t> const& message) {
  std::vector<uint8_t> packet{0x10, 0x06};
  Put16(packet, nextOut_++);
  Put16(packet, 10);
  Put16(packet, static_cast<uint16_t>(expected_ - 1));
  Put32(packet, clientSocketId_);
  packet.insert(packet.end(), message.begin(), message.end());
  SendTo(client_, packet);
}

int32_t RecordingCallBack::QueryInterface(_GUID const& iid, void** out) {
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IServerCallBack*>(this);
    return 0;
  }
  return static_cast<int32_t>(0x80004002u);
}

int32_t RecordingCallBack::AdsChanged() {
  ++changed;
  if (onChanged) onChanged();
  return 0;
}

int32_t RecordingCallBack::AdsLost(int32_t code) {
  lostCode = code;
  ++lost;
  return 0;
}

std::vector<uint8_t> OldFormList(std::vector<std::vector<uint8_t>> const& entries) {
  std::vector<uint8_t> m{0x84};
  for (auto const& e : entries) m.insert(m.end(), e.begin(), e.end());
  return m;
}

namespace {
void PutText(std::vector<uint8_t>& b, char16_t const* text) {
  std::string utf8;
  for (; *text != 0; ++text) utf8.push_back(static_cast<char>(*text));  // ASCII names only
  Put32(b, static_cast<uint32_t>(utf8.size()));
  b.insert(b.end(), utf8.begin(), utf8.end());
}
}  // namespace

std::vector<uint8_t> NewFormList(std::vector<NewEntry> const& entries) {
  std::vector<uint8_t> m{0x8E, 0x00};
  Put32(m, static_cast<uint32_t>(entries.size()));
  for (auto const& e : entries) {
    PutText(m, e.name);
    PutText(m, e.type);
    PutText(m, u"");
    PutText(m, u"");
    m.insert(m.end(), {0x01, 0x00, 0x01, 0x00});  // K = 1, slot 1
    m.push_back(static_cast<uint8_t>(e.port >> 8));
    m.push_back(static_cast<uint8_t>(e.port));
    Put32(m, 0);
  }
  return m;
}

bool ShelterTick(MainSocket& main, qx::test::VirtualClock& clock) {
  if (!qx::test::spinUntil([&] { return MainSocketTesting::ShelterWaiters(main) == 1; })) return false;
  uint64_t const before = MainSocketTesting::Passes(main);
  clock.advanceMs(1000);
  return qx::test::spinUntil([&] { return MainSocketTesting::Passes(main) > before; });
}

bool ShelterSettle(MainSocket& main) {
  if (!qx::test::spinUntil([&] { return MainSocketTesting::ShelterWaiters(main) == 1; })) return false;
  uint64_t const before = MainSocketTesting::Passes(main);
  main.wakeShelter();
  return qx::test::spinUntil([&] { return MainSocketTesting::Passes(main) > before; });
}

void ShutdownMainEndpoint(qx::test::VirtualClock& clock) {
  std::atomic<bool> done{false};
  std::thread shutdown([&] {
    MainSocket::shutdownCurrent();
    done = true;
  });
  qx::test::spinUntil([&] {
    if (!done) clock.advanceMs(50);
    return done.load();
  }, 30000);
  shutdown.join();
}
