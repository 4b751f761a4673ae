// Feeds a stream the peer's datagrams (data, acknowledgement and control packets) and delivers
// whatever comes out in order. Input: byte 0 picks the protocol version and window; then records
// of a 16-bit little-endian length and that many datagram bytes (at most 1000).
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "platform/vx_clock_seam.h"

namespace {

class FuzzSocket : public KovraSocket {
 public:
  FuzzSocket(uint32_t own, uint32_t peer) : KovraSocket(own, peer, false) {}
  bool HasReceiver() const override { return true; }
  void Reset(int32_t) override { ++resets; }
  qx::kel::StringBase<char16_t, char, char16_t> Service() override {
    return qx::kel::StringBase<char16_t, char, char16_t>(u"F/F");
  }
  uint32_t resets = 0;
  uint64_t bytes = 0;

 protected:
  void handOverMessage(bool) override { bytes += messageBuffer_.size(); }
};

bool Swallow(void*, RealSocket*, sockaddr_in const&, uint8_t const*, uint32_t) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool once = [] {
    RealSocketTesting::SetSendTap(&Swallow, nullptr);
    qx::platform::clockUseVirtual(1000000000ull);
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  uint16_t const version = (data[0] & 1) ? 0x101 : 0x100;
  uint32_t const window = 1 + (data[0] >> 1) % 100;
  RealSocket* endpoint = new RealSocket(false);
  auto* stream = new Distributor(inet_addr("127.0.0.1"), htons(6300), endpoint, window, window);
  stream->SetPeerStreamId(0x0A0B0C0D);
  stream->SetPeerVersion(version);
  // Two sockets: ids the inputs can name.
  uint32_t const first = kovra_stream::NextUniqueId();
  uint32_t const second = kovra_stream::NextUniqueId();
  auto* a = new FuzzSocket(first, 1);
  auto* b = new FuzzSocket(second, 2);
  stream->AddSocket(a);
  stream->AddSocket(b);
  // Ids the inputs pick from: the two sockets, one issued after them, and one never issued.
  uint32_t const names[4] = {first, second, kovra_stream::NextUniqueId(), 0x5A5A5A5Au};
  uint8_t datagram[1000];
  size_t at = 1;
  while (at + 2 <= size) {
    size_t length = data[at] | (data[at + 1] << 8);
    at += 2;
    if (length > size - at) length = size - at;
    if (length > sizeof datagram) length = sizeof datagram;
    for (size_t i = 0; i < length; ++i) datagram[i] = data[at + i];
    // The id field in the input picks a socket, or for a control packet 0 or the stream's own id.
    if (length >= 12 && datagram[0] == 0x10) {
      uint32_t const rel = datagram[8];
      uint32_t const id = (datagram[1] & 0x10) == 0 ? names[rel & 3] : ((rel & 1) != 0 ? stream->OwnId() : 0);
      for (int i = 0; i < 4; ++i) datagram[8 + i] = static_cast<uint8_t>(id >> (8 * i));
    }
    at += length;
    stream->Receive(datagram, static_cast<uint32_t>(length));
    while (stream->DeliverNext()) {
    }
    while (stream->SendNext()) {
    }
    uint32_t wait = 300;
    qx::platform::clockAdvanceNs(300000000ull);
    stream->RetryTimer(wait);
  }
  stream->RemoveSocket(a);
  stream->RemoveSocket(b);
  a->Unlock();
  b->Unlock();
  stream->Close();
  stream->Release();
  endpoint->Close();
  endpoint->Release();
  return 0;
}
