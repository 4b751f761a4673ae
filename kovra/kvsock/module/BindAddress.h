#pragma once
// The address every UDP endpoint binds to, the resolution of host names to IPv4 addresses with
// the same preference for the configured interface, and the host's own address.
//
// Addresses are in network byte order, as inet_addr gives them and sockaddr_in holds them;
// 0 is "any address".
#include <cstdint>

#include "qx/kel/StringBase.h"

// Section "kovra", key "ServiceBindto" of the configuration file, read anew on every call:
// "primary", "secondary" (any case), or the MAC address of an interface. No key, an empty value,
// or an address that no interface has: 0, every endpoint binds to any address.
uint32_t GetServiceBindto();

// The configured text as an address: "" -> 0; "primary" -> the platform's primary address;
// "secondary" -> the first address of the host that is neither the primary one nor 127.0.0.1
// (0 when there is none); anything else is taken as a MAC address (0 when no interface has it).
uint32_t ResolveBindAddress(qx::kel::StringBase<char, char16_t, char16_t> const& value);

// S_OK with *address set, or E_FAIL when the name cannot be resolved (then *address holds what
// inet_addr made of the name, 0xFFFFFFFF for a name that is not a dotted address). A name of this
// host resolves to the configured bind address when there is one.
int32_t ResolveHostAddress(char16_t const* hostName, uint32_t* address);

// The local host's name (the dotted address text of the primary interface on this platform).
qx::kel::StringBase<char16_t, char, char16_t> GetHostName();

// The host's own address: its name resolved once (then kept); 0 while unknown.
uint32_t GetHostIPAddress();

// Test seam: forgets the kept own address so that the next GetHostIPAddress resolves again.
class BindAddressTesting {
 public:
  static void ForgetHostIPAddress();
};
