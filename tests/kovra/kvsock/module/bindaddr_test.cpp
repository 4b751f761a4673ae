#include "kovra/kvsock/module/BindAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/vx_net.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/TempRtRoot.h"

namespace {

using qx::platform::NetHost;
using qx::platform::NetInterface;

uint32_t A(char const* dotted) { return inet_addr(dotted); }

// This host: loopback, eth0 192.168.7.2 (the primary interface) and eth1 10.9.8.7; the devices
// come from the same table.
class BindAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    interfaces_ = {{"lo", 1, true, A("127.0.0.1"), {}},
                   {"eth0", 2, false, A("192.168.7.2"), {0x02, 0, 0, 0, 0, 0x01}},
                   {"eth1", 3, false, A("10.9.8.7"), {0x02, 0, 0, 0, 0, 0x0a}}};
    hosts_ = {{"remote", A("10.50.0.1")}, {"alias-of-me", A("10.9.8.7")}};
    qx::platform::netSetInterfaces(&interfaces_);
    qx::platform::netSetHosts(&hosts_);
    fresh();
  }
  void TearDown() override {
    qx::platform::netSetInterfaces(nullptr);
    qx::platform::netSetHosts(nullptr);
    fresh();
  }
  void fresh() {
    qx::kel::osdep::HostInfoTesting::Discard();
    BindAddressTesting::ForgetHostIPAddress();
  }
  void bindto(char const* value) {
    root_.writeIni(value == nullptr ? "[kovra]\nPreallocateSocketWindows=true\n"
                                    : std::string("[kovra]\nServiceBindto=") + value + "\n");
  }

  qxtest::TempRtRoot root_;
  std::vector<NetInterface> interfaces_;
  std::vector<NetHost> hosts_;
};

TEST_F(BindAddress, ServiceBindto) {
  struct Case {
    char const* value;  // null: no key
    uint32_t expected;
  } const cases[] = {
      {nullptr, 0},
      {"", 0},
      {"primary", A("192.168.7.2")},
      {"Primary", A("192.168.7.2")},
      {"SECONDARY", A("10.9.8.7")},
      {"02:00:00:00:00:0a", A("10.9.8.7")},
      {"02:00:00:00:00:0A", A("10.9.8.7")},
      {"02:00:00:00:00:01", A("192.168.7.2")},
      {"02:00:00:00:00:77", 0},  // no interface has it: any address, never 255.255.255.255
  };
  for (Case const& c : cases) {
    bindto(c.value);
    EXPECT_EQ(c.expected, GetServiceBindto()) << (c.value ? c.value : "(no key)");
  }
  // Without a configuration file at all.
  qxtest::TempRtRoot empty;
  EXPECT_EQ(0u, GetServiceBindto());
}

TEST_F(BindAddress, SecondaryWithoutASecondInterface) {
  interfaces_.pop_back();
  fresh();
  bindto("secondary");
  EXPECT_EQ(0u, GetServiceBindto());
}

TEST_F(BindAddress, ResolveHostAddress) {
  char machine[256] = {};
  ASSERT_EQ(0, gethostname(machine, sizeof machine - 1));
  std::string shouted = machine;
  for (char& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    char const* bindto;
    std::string name;
    int32_t result;
    uint32_t address;
  } const cases[] = {
      {nullptr, "10.1.2.3", S_OK, A("10.1.2.3")},
      {nullptr, "LOCALHOST", S_OK, A("127.0.0.1")},
      {nullptr, shouted, S_OK, A("127.0.0.1")},
      {nullptr, "alias-of-me", S_OK, A("127.0.0.1")},
      {nullptr, "192.168.7.2", S_OK, A("192.168.7.2")},
      {nullptr, "remote", S_OK, A("10.50.0.1")},
      {nullptr, "no-such-host", E_FAIL, 0xFFFFFFFFu},
      // A name of this host gives way to the configured interface; others do not.
      {"primary", "localhost", S_OK, A("192.168.7.2")},
      {"primary", "10.9.8.7", S_OK, A("192.168.7.2")},
      {"secondary", "127.0.0.5", S_OK, A("10.9.8.7")},
      {"primary", "remote", S_OK, A("10.50.0.1")},
      {"primary", "10.1.2.3", S_OK, A("10.1.2.3")},
      {"primary", "no-such-host", E_FAIL, 0xFFFFFFFFu},
  };
  for (Case const& c : cases) {
    bindto(c.bindto);
    qx::kel::WideString name(c.name.c_str());
    uint32_t address = 12345;
    EXPECT_EQ(c.result, ResolveHostAddress(name.c_str(), &address)) << c.name;
    EXPECT_EQ(c.address, address) << c.name << " with " << (c.bindto ? c.bindto : "(no key)");
  }
}

TEST_F(BindAddress, OwnAddressIsKept) {
  EXPECT_EQ(qx::kel::WideString(u"192.168.7.2"), GetHostName());
  bindto(nullptr);
  EXPECT_EQ(A("192.168.7.2"), GetHostIPAddress());
  bindto("secondary");
  EXPECT_EQ(A("192.168.7.2"), GetHostIPAddress());  // kept
  BindAddressTesting::ForgetHostIPAddress();
  EXPECT_EQ(A("10.9.8.7"), GetHostIPAddress());
}

}  // namespace
