#pragma once
// The controller's network identity over Linux: interface names and addresses, the network
// device queries the foundation finds by name at run time, the primary address and the host
// table lookup.
//
// The interface table is read from getifaddrs: the interfaces that have an IPv4 address, in
// interface-index order. The controller's interface index 2 (its first network interface) is the
// first of them that is not a loopback interface, or the loopback interface when there is none;
// index 1 is the loopback interface, 3 and above the further non-loopback interfaces. The network
// devices are the non-loopback interfaces, one device per IPv4 address, in the same order.
//
// Addresses are in network byte order, as inet_addr gives them.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vx_types.h"

// Longest interface name ifIndexToIfName writes, its terminator included.
constexpr unsigned k_VX_IF_NAME_SIZE = 16;
// Room ifAddrGet needs for a dotted address and its terminator.
constexpr unsigned k_VX_INET_ADDR_LEN = 16;

// The name of the interface of that index into ifName (at least k_VX_IF_NAME_SIZE bytes).
STATUS ifIndexToIfName(unsigned short ifIndex, char* ifName);
// The first IPv4 address of the named interface as dotted text into interfaceAddress (at least
// k_VX_INET_ADDR_LEN bytes).
STATUS ifAddrGet(char const* interfaceName, char* interfaceAddress);
// The address of the interface of index 2; 0 when the machine has no IPv4 interface at all.
uint32_t GetPrimaryIPAddress();
// The IPv4 address of a host name (getaddrinfo), or ERROR.
int hostGetByName(char const* name);

extern "C" {
// Found by name at run time. Each writes at most *length bytes, the terminator included, sets
// *length to the characters written and answers 0; negative for an index without a device, a
// null argument or a buffer too small.
__attribute__((visibility("default"))) int32_t enetGetNetworkDeviceCount(int32_t reserved);
__attribute__((visibility("default"))) int32_t enetGetIPAddressByIndex(int32_t index, int32_t reserved1, char* text,
                                                                       uint32_t* length, int32_t reserved2,
                                                                       uint32_t* auxiliary, int32_t reserved3);
// The MAC address as six pairs of lower-case hexadecimal digits joined by colons.
__attribute__((visibility("default"))) int32_t enetGetMACAddressByIndex(int32_t index, char* text, uint32_t* length);
}

namespace qx::platform {

// Test seams: a substitute interface table and host table. While a substitute is set, the layer
// reads it instead of the machine's (and makes no name-service query); null goes back to the
// machine. The caller keeps the table alive and unchanged while it is set.
struct NetInterface {
  std::string name;
  unsigned index = 0;  // the operating system's interface index (orders the table)
  bool loopback = false;
  uint32_t address = 0;  // IPv4, network byte order; 0: the interface has no IPv4 address
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
};
struct NetHost {
  std::string name;  // compared as given
  uint32_t address;  // network byte order
};
void netSetInterfaces(std::vector<NetInterface> const* table);
void netSetHosts(std::vector<NetHost> const* table);

}  // namespace qx::platform
