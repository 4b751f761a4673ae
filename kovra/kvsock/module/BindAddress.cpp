#include "kovra/kvsock/module/BindAddress.h"

#include <arpa/inet.h>

#include <atomic>

#include "platform/vx_net.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/GetRemoteHostAddress.h"
#include "qx/kel/osdep/HostInfo.h"
#include "qx/kel/osdep/INIFileManager.h"
#include "qx/kel/osdep/OSException.h"

namespace {

using Narrow = qx::kel::StringBase<char, char16_t, char16_t>;
using Wide = qx::kel::StringBase<char16_t, char, char16_t>;

constexpr uint32_t k_NO_ADDRESS = 0xFFFFFFFFu;

// The kept own address: one word, written with the same value by whichever thread computes it.
std::atomic<uint32_t> g_hostAddress{0};

}  // namespace

uint32_t GetServiceBindto() {
  qx::kel::osdep::INIFileManager config(qx::kel::osdep::GetIniFilePath(), "kovra");
  Narrow value;
  if (!config.readString(config.section(), "ServiceBindto", value)) return 0;
  return ResolveBindAddress(value);
}

uint32_t ResolveBindAddress(Narrow const& value) {
  if (value.empty()) return 0;
  if (qx::kel::osdep::CompareNoCase(value.c_str(), "primary") == 0) return GetPrimaryIPAddress();
  if (qx::kel::osdep::CompareNoCase(value.c_str(), "secondary") == 0) {
    uint32_t const primary = GetPrimaryIPAddress();
    uint32_t const loopback = inet_addr("127.0.0.1");
    for (uint32_t address : qx::kel::osdep::HostInfo::instance().getIPAddresses()) {
      if (address != primary && address != loopback) return address;
    }
    return 0;
  }
  // A MAC address. One that no interface has (or whose interface has no address) binds to any
  // address, as no setting does: binding to the "no address" value would fail every endpoint.
  uint32_t const address = qx::kel::osdep::HostInfo::instance().getAddressForMac(Wide(value), 0);
  return address == k_NO_ADDRESS ? 0 : address;
}

int32_t ResolveHostAddress(char16_t const* hostName, uint32_t* address) {
  Wide name(hostName);
  Wide const& local = GetHostName();
  if (name == local) name = local;  // the local name's own text, whatever the case given
  Narrow const narrow(name);
  *address = inet_addr(narrow.c_str());
  if (*address == k_NO_ADDRESS || *address == 0) {
    try {
      *address = qx::kel::osdep::GetRemoteHostAddress(Wide(hostName));
    } catch (qx::kel::osdep::NotResolvedException const&) {
      return E_FAIL;
    }
  }
  if (qx::kel::osdep::IsLocalAddress(*address)) {
    if (uint32_t const bindto = GetServiceBindto(); bindto != 0) *address = bindto;
  }
  return S_OK;
}

Wide GetHostName() { return qx::kel::osdep::GetCachedHostName(); }

uint32_t GetHostIPAddress() {
  uint32_t cached = g_hostAddress.load(std::memory_order_acquire);
  if (cached == 0) {
    Wide const name = GetHostName();
    if (!name.empty()) {
      uint32_t resolved = 0;
      if (ResolveHostAddress(name.c_str(), &resolved) == S_OK) {
        g_hostAddress.store(resolved, std::memory_order_release);
        cached = resolved;
      }
    }
  }
  return cached;
}

void BindAddressTesting::ForgetHostIPAddress() { g_hostAddress.store(0, std::memory_order_release); }
