#pragma once
#include <cstdint>

#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {

// The IPv4 address (network byte order) of a host name: a dotted address as it is, a name of this
// host 127.0.0.1, any other name through the platform's name service. Raises
// NotResolvedException when the name cannot be resolved.
uint32_t GetRemoteHostAddress(StringBase<char16_t> const& hostName);

}  // namespace qx::kel::osdep
