#include "qx/kel/osdep/GetRemoteHostAddress.h"

#include <arpa/inet.h>

#include "platform/vx_net.h"
#include "qx/kel/Exception.h"
#include "qx/kel/osdep/HostInfo.h"
#include "qx/kel/osdep/OSException.h"

namespace qx::kel::osdep {

namespace {
constexpr qx::kel::exception::Location k_AT_NOT_RESOLVED{"qx/kel/osdep/GetRemoteHostAddress", 65};
}

uint32_t GetRemoteHostAddress(StringBase<char16_t> const& hostName) {
  NarrowString narrow(hostName);
  uint32_t const dotted = inet_addr(narrow.c_str());
  if (dotted != 0xFFFFFFFFu && dotted != 0) return dotted;
  if (IsLocalHostName(hostName)) return htonl(0x7F000001u);
  int const found = hostGetByName(narrow.c_str());
  if (found == ERROR) qx::kel::exception::Raise(NotResolvedException(), k_AT_NOT_RESOLVED);
  return static_cast<uint32_t>(found);
}

}  // namespace qx::kel::osdep
