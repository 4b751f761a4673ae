#include "platform/vx_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using qx::platform::NetHost;
using qx::platform::NetInterface;

std::atomic<std::vector<NetInterface> const*> g_interfaces{nullptr};
std::atomic<std::vector<NetHost> const*> g_hosts{nullptr};

// The machine's interfaces that have an IPv4 address, one entry per address, in index order.
std::vector<NetInterface> MachineInterfaces() {
  std::vector<NetInterface> table;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return table;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    NetInterface entry;
    entry.name = it->ifa_name;
    entry.index = if_nametoindex(it->ifa_name);
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.address = reinterpret_cast<sockaddr_in const*>(it->ifa_addr)->sin_addr.s_addr;
    table.push_back(entry);
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET || it->ifa_name == nullptr) continue;
    auto const* link = reinterpret_cast<sockaddr_ll const*>(it->ifa_addr);
    if (link->sll_halen != 6) continue;
    for (NetInterface& entry : table) {
      if (entry.name == it->ifa_name) std::memcpy(entry.mac, link->sll_addr, 6);
    }
  }
  freeifaddrs(list);
  return table;
}

// The table in use: the substitute, or the machine's; only entries with an address, in index
// order (entries of one interface keep their order).
std::vector<NetInterface> Interfaces() {
  std::vector<NetInterface> table;
  if (auto const* substitute = g_interfaces.load(std::memory_order_acquire)) {
    for (NetInterface const& entry : *substitute) {
      if (entry.address != 0) table.push_back(entry);
    }
  } else {
    table = MachineInterfaces();
  }
  std::stable_sort(table.begin(), table.end(),
                   [](NetInterface const& a, NetInterface const& b) { return a.index < b.index; });
  return table;
}

// The interface names by controller index: [0] index 1 (loopback), [1] index 2, ... Empty names
// where there is no interface.
std::vector<std::string> ControllerNames(std::vector<NetInterface> const& table) {
  std::string loopback;
  std::vector<std::string> others;
  for (NetInterface const& entry : table) {
    if (entry.loopback) {
      if (loopback.empty()) loopback = entry.name;
    } else if (std::find(others.begin(), others.end(), entry.name) == others.end()) {
      others.push_back(entry.name);
    }
  }
  std::vector<std::string> names;
  names.push_back(loopback);
  names.push_back(others.empty() ? loopback : others.front());
  for (size_t i = 1; i < others.size(); ++i) names.push_back(others[i]);
  return names;
}

std::vector<NetInterface> Devices() {
  std::vector<NetInterface> devices;
  for (NetInterface const& entry : Interfaces()) {
    if (!entry.loopback) devices.push_back(entry);
  }
  return devices;
}

// Copies text with its terminator into a buffer of *length bytes; false when it does not fit.
bool CopyOut(std::string const& text, char* buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr || *length <= text.size()) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<uint32_t>(text.size());
  return true;
}

std::string Dotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  if (inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) return std::string();
  return text;
}

}  // namespace

STATUS ifIndexToIfName(unsigned short ifIndex, char* ifName) {
  if (ifName == nullptr || ifIndex == 0) return ERROR;
  std::vector<std::string> names = ControllerNames(Interfaces());
  if (ifIndex > names.size()) return ERROR;
  std::string const& name = names[ifIndex - 1];
  if (name.empty() || name.size() >= k_VX_IF_NAME_SIZE) return ERROR;
  std::memcpy(ifName, name.c_str(), name.size() + 1);
  return OK;
}

STATUS ifAddrGet(char const* interfaceName, char* interfaceAddress) {
  if (interfaceName == nullptr || interfaceAddress == nullptr) return ERROR;
  for (NetInterface const& entry : Interfaces()) {
    if (entry.name != interfaceName) continue;
    std::string text = Dotted(entry.address);
    if (text.empty() || text.size() >= k_VX_INET_ADDR_LEN) return ERROR;
    std::memcpy(interfaceAddress, text.c_str(), text.size() + 1);
    return OK;
  }
  return ERROR;
}

uint32_t GetPrimaryIPAddress() {
  std::vector<NetInterface> table = Interfaces();
  std::vector<std::string> names = ControllerNames(table);
  for (NetInterface const& entry : table) {
    if (entry.name == names[1]) return entry.address;
  }
  return 0;
}

int hostGetByName(char const* name) {
  if (name == nullptr || name[0] == '\0') return ERROR;
  if (auto const* hosts = g_hosts.load(std::memory_order_acquire)) {
    in_addr numeric{};
    if (inet_pton(AF_INET, name, &numeric) == 1) return static_cast<int>(numeric.s_addr);
    for (NetHost const& host : *hosts) {
      if (host.name == name) return static_cast<int>(host.address);
    }
    return ERROR;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return ERROR;
  int address = ERROR;
  for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addr != nullptr) {
      address = static_cast<int>(reinterpret_cast<sockaddr_in const*>(it->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

int32_t enetGetNetworkDeviceCount(int32_t /*reserved*/) { return static_cast<int32_t>(Devices().size()); }

int32_t enetGetIPAddressByIndex(int32_t index, int32_t /*reserved1*/, char* text, uint32_t* length,
                                int32_t /*reserved2*/, uint32_t* /*auxiliary*/, int32_t /*reserved3*/) {
  std::vector<NetInterface> devices = Devices();
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -1;
  std::string dotted = Dotted(devices[static_cast<size_t>(index)].address);
  if (dotted.empty() || !CopyOut(dotted, text, length)) return -1;
  return 0;
}

int32_t enetGetMACAddressByIndex(int32_t index, char* text, uint32_t* length) {
  std::vector<NetInterface> devices = Devices();
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return -1;
  uint8_t const* mac = devices[static_cast<size_t>(index)].mac;
  char formatted[18];
  std::snprintf(formatted, sizeof formatted, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  return CopyOut(formatted, text, length) ? 0 : -1;
}

namespace qx::platform {

void netSetInterfaces(std::vector<NetInterface> const* table) { g_interfaces.store(table, std::memory_order_release); }
void netSetHosts(std::vector<NetHost> const* table) { g_hosts.store(table, std::memory_order_release); }

}  // namespace qx::platform
