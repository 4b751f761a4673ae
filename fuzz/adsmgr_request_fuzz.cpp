// An ads manager handed any connect request, as its endpoint hands it one: the bytes beyond those
// received are made unreadable, so a reader that looks past the request is caught. Byte 2 (the
// attempt id) tells the publisher whether to take the connection.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define ADSMGR_FUZZ_POISON 1
#endif
#endif

namespace {

bool SwallowSend(void*, RealSocket*, sockaddr_in const&, uint8_t const*, uint32_t) { return true; }

class QuietReceiver : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  void Receive(qx::kel::AutoBuffer&) override {}
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}
};

class Publisher : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t NewConnection(IKovraSocket*, IKovraSocketReceiver** receiver) override {
    if (!take) return 1;
    *receiver = &quiet;
    return S_OK;
  }
  bool take = false;
  QuietReceiver quiet;
};

class Service : public KovraAd {
 public:
  explicit Service(IKovraPublisher* publisher) { publisher_.store(publisher); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool const tapped = (RealSocketTesting::SetSendTap(SwallowSend, nullptr), true);
  (void)tapped;
  static Publisher publisher;
  static KovraAdsManager* manager = [] {
    KovraAdsManager* m = PrivateAdsManager::Create(u"Svc", false);
    if (m != nullptr) m->InsertKovraAd(KovraAdsManager::Key(u"Svc/PROCESS"), new Service(&publisher));
    return m;
  }();
  if (manager == nullptr) return 0;
  // The endpoint queues only connect requests of at least eight bytes.
  if (size < 8) return 0;
  if (size > KovraPacket::k_MAX_SIZE) size = KovraPacket::k_MAX_SIZE;

  static KovraPacket packet;
#ifdef ADSMGR_FUZZ_POISON
  ASAN_UNPOISON_MEMORY_REGION(packet.bytes, KovraPacket::k_MAX_SIZE);
#endif
  std::memcpy(packet.bytes, data, size);
  packet.bytes[0] = KovraPacket::k_CONNECT_REQUEST;
#ifdef ADSMGR_FUZZ_POISON
  ASAN_POISON_MEMORY_REGION(packet.bytes + size, KovraPacket::k_MAX_SIZE - size);
#endif
  publisher.take = (data[2] & 1) != 0;

  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sender.sin_port = htons(static_cast<uint16_t>(40000 + (data[3] & 3)));
  manager->ProcessPacket(sender, packet, static_cast<int>(size));
  return 0;
}
