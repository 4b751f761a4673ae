// The receive dispatch of an endpoint, fed any datagram. The bytes beyond those received are
// made unreadable, so any reader that looks past the datagram is caught.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define RECEIVE_FUZZ_POISON 1
#endif
#endif

namespace {

class QuietOwner : public IRealSocketReceiver {
 public:
  void ReceivePacket(sockaddr_in, KovraPacket&, int) override {}
  void ProcessPacket(sockaddr_in, KovraPacket&, int) override {}
  void SockConnLost(Distributor*, qx::kel::StringBase<char16_t, char, char16_t> const&, int32_t) override {}
  void ConnectionLost(Distributor*, int32_t) override {}
  void Lock() override {}
  void Unlock() override {}
};

bool SwallowSend(void*, RealSocket*, sockaddr_in const&, uint8_t const*, uint32_t) { return true; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static QuietOwner owner;
  static bool const tapped = (RealSocketTesting::SetSendTap(SwallowSend, nullptr), true);
  (void)tapped;
  if (size > KovraPacket::k_MAX_SIZE) size = KovraPacket::k_MAX_SIZE;

  static KovraPacket packet;
  std::memcpy(packet.bytes, data, size);
#ifdef RECEIVE_FUZZ_POISON
  ASAN_POISON_MEMORY_REGION(packet.bytes + size, KovraPacket::k_MAX_SIZE - size);
#endif

  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_port = htons(40000);
  sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  RealSocket* endpoint = new RealSocket(false);
  RealSocketTesting::Adopt(*endpoint, &owner);
  // A peer stream for the sender, so that stream datagrams, disconnects and socket-closed notices
  // reach their handlers too.
  Distributor* stream = endpoint->FindOrCreateDistributor(sender.sin_addr.s_addr, sender.sin_port, true);
  if (stream != nullptr) {
    stream->SetPeerVersion(size % 2 == 0 ? Distributor::k_VERSION_101 : Distributor::k_VERSION_100);
    stream->SetPeerStreamId(7);
  }
  endpoint->DispatchDatagram(sender, packet, static_cast<int>(size));
  // A second copy from the same sender, as a repeated request would come.
  endpoint->DispatchDatagram(sender, packet, static_cast<int>(size));
  RealSocketTesting::WakeProcessing(*endpoint);
  endpoint->ProcessPacketsStep();
  endpoint->Close();
  if (stream != nullptr) stream->Release();
  endpoint->Release();

#ifdef RECEIVE_FUZZ_POISON
  ASAN_UNPOISON_MEMORY_REGION(packet.bytes, KovraPacket::k_MAX_SIZE);
#endif
  return 0;
}
