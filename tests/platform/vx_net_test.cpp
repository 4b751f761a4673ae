#include "platform/vx_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx/kel/osdep/SharedLibrary.h"

namespace {

using qx::platform::NetHost;
using qx::platform::NetInterface;

uint32_t A(char const* dotted) { return inet_addr(dotted); }

NetInterface If(char const* name, unsigned index, bool loopback, char const* address, uint8_t last = 0) {
  NetInterface entry;
  entry.name = name;
  entry.index = index;
  entry.loopback = loopback;
  entry.address = address != nullptr ? A(address) : 0;
  if (!loopback) {
    uint8_t const mac[6] = {0x02, 0x00, 0x5e, 0x00, 0xab, last};
    std::memcpy(entry.mac, mac, 6);
  }
  return entry;
}

class VxNet : public ::testing::Test {
 protected:
  void use(std::vector<NetInterface> table) {
    table_ = std::move(table);
    qx::platform::netSetInterfaces(&table_);
  }
  void TearDown() override {
    qx::platform::netSetInterfaces(nullptr);
    qx::platform::netSetHosts(nullptr);
  }

  static std::string name(unsigned short index) {
    char text[k_VX_IF_NAME_SIZE] = {};
    return ifIndexToIfName(index, text) == OK ? std::string(text) : std::string("<error>");
  }
  static std::string address(char const* interfaceName) {
    char text[k_VX_INET_ADDR_LEN] = {};
    return ifAddrGet(interfaceName, text) == OK ? std::string(text) : std::string("<error>");
  }
  static std::string deviceAddress(int32_t index, uint32_t room = 16) {
    char text[32] = {};
    uint32_t length = room;
    uint32_t auxiliary = 0;
    if (enetGetIPAddressByIndex(index, 0, text, &length, 0, &auxiliary, 0) < 0) return "<error>";
    EXPECT_EQ(std::strlen(text), length);
    return text;
  }
  static std::string deviceMac(int32_t index, uint32_t room = 128) {
    char text[128] = {};
    uint32_t length = room;
    if (enetGetMACAddressByIndex(index, text, &length) < 0) return "<error>";
    EXPECT_EQ(std::strlen(text), length);
    return text;
  }

  std::vector<NetInterface> table_;
};

TEST_F(VxNet, InterfaceTwoIsTheFirstNetworkInterfaceInIndexOrder) {
  // Listed out of index order, with an interface that has no IPv4 address and one with two.
  use({If("eth1", 3, false, "10.9.8.7", 2), If("lo", 1, true, "127.0.0.1"), If("wlan0", 2, false, nullptr, 9),
       If("eth0", 2, false, "192.168.7.2", 1), If("eth0", 2, false, "192.168.7.3", 1)});
  EXPECT_EQ("lo", name(1));
  EXPECT_EQ("eth0", name(2));
  EXPECT_EQ("eth1", name(3));
  EXPECT_EQ("<error>", name(4));
  EXPECT_EQ("<error>", name(0));
  EXPECT_EQ("192.168.7.2", address("eth0"));
  EXPECT_EQ("127.0.0.1", address("lo"));
  EXPECT_EQ("<error>", address("wlan0"));
  EXPECT_EQ(A("192.168.7.2"), GetPrimaryIPAddress());

  // Devices: one per address of a network interface, loopback left out.
  ASSERT_EQ(3, enetGetNetworkDeviceCount(0));
  EXPECT_EQ("192.168.7.2", deviceAddress(0));
  EXPECT_EQ("192.168.7.3", deviceAddress(1));
  EXPECT_EQ("10.9.8.7", deviceAddress(2));
  EXPECT_EQ("02:00:5e:00:ab:01", deviceMac(0));
  EXPECT_EQ("02:00:5e:00:ab:01", deviceMac(1));
  EXPECT_EQ("02:00:5e:00:ab:02", deviceMac(2));
  EXPECT_EQ("<error>", deviceAddress(3));
  EXPECT_EQ("<error>", deviceAddress(-1));
  EXPECT_EQ("<error>", deviceMac(3));
  // Too little room for the text and its terminator is a failure, never a cut text.
  EXPECT_EQ("<error>", deviceAddress(0, 11));
  EXPECT_EQ("192.168.7.2", deviceAddress(0, 12));
  EXPECT_EQ("<error>", deviceMac(0, 17));
  EXPECT_EQ(-1, enetGetMACAddressByIndex(0, nullptr, nullptr));
}

TEST_F(VxNet, LoopbackStandsInWhenThereIsNoNetworkInterface) {
  use({If("lo", 1, true, "127.0.0.1")});
  EXPECT_EQ("lo", name(2));
  EXPECT_EQ(A("127.0.0.1"), GetPrimaryIPAddress());
  EXPECT_EQ(0, enetGetNetworkDeviceCount(0));

  use({});
  EXPECT_EQ("<error>", name(2));
  EXPECT_EQ(0u, GetPrimaryIPAddress());
}

TEST_F(VxNet, HostTableLookup) {
  std::vector<NetHost> hosts = {{"alpha", A("10.1.1.1")}, {"beta", A("10.2.2.2")}};
  qx::platform::netSetHosts(&hosts);
  EXPECT_EQ(static_cast<int>(A("10.2.2.2")), hostGetByName("beta"));
  EXPECT_EQ(static_cast<int>(A("10.3.4.5")), hostGetByName("10.3.4.5"));  // dotted: no lookup
  EXPECT_EQ(ERROR, hostGetByName("gamma"));
  EXPECT_EQ(ERROR, hostGetByName(""));
  EXPECT_EQ(ERROR, hostGetByName(nullptr));
}

TEST_F(VxNet, MachineTableAndNameService) {
  // Whatever this machine has, the first interface is named and its address is the primary one.
  char text[k_VX_IF_NAME_SIZE] = {};
  if (ifIndexToIfName(2, text) == OK) {
    char dotted[k_VX_INET_ADDR_LEN] = {};
    ASSERT_EQ(OK, ifAddrGet(text, dotted));
    EXPECT_EQ(A(dotted), GetPrimaryIPAddress());
  }
  EXPECT_EQ(static_cast<int>(A("127.0.0.1")), hostGetByName("127.0.0.1"));
  // The network device functions are found by name, as the foundation looks them up.
  auto& rt = qx::kel::osdep::RTSymbolLoader::instance();
  EXPECT_EQ(&enetGetNetworkDeviceCount, rt.enetGetNetworkDeviceCount);
  EXPECT_EQ(&enetGetIPAddressByIndex, rt.enetGetIPAddressByIndex);
  EXPECT_EQ(&enetGetMACAddressByIndex, rt.enetGetMACAddressByIndex);
}

}  // namespace
