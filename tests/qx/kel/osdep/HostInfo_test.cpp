// ctest: threaded
#include "qx/kel/osdep/HostInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/vx_net.h"
#include "qx/kel/osdep/GetRemoteHostAddress.h"
#include "qx/kel/osdep/OSException.h"
#include "qx/kel/osdep/SharedLibrary.h"

namespace {

using qx::kel::WideString;
using qx::kel::osdep::HostInfo;
using qx::kel::osdep::HostInfoTesting;
using qx::kel::osdep::RTSymbolLoader;
using qx::platform::NetHost;
using qx::platform::NetInterface;

uint32_t A(char const* dotted) { return inet_addr(dotted); }
constexpr uint32_t k_NONE = 0xFFFFFFFFu;

// A device table behind the three run-time device functions. An address of null makes the
// address query fail; "junk" entries fill the whole buffer without a terminator.
struct FakeDevice {
  char const* mac;
  char const* address;
};
std::vector<FakeDevice> g_devices;

int32_t FakeCount(int32_t) { return static_cast<int32_t>(g_devices.size()); }
int32_t FakeMac(int32_t index, char* text, uint32_t* length) {
  FakeDevice const& device = g_devices.at(static_cast<size_t>(index));
  if (std::strcmp(device.mac, "junk") == 0) {
    std::memset(text, 'A', *length);
    return 0;
  }
  std::strcpy(text, device.mac);
  *length = static_cast<uint32_t>(std::strlen(device.mac));
  return 0;
}
int32_t FakeAddress(int32_t index, int32_t, char* text, uint32_t* length, int32_t, uint32_t* auxiliary, int32_t) {
  EXPECT_EQ(16u, *length);
  EXPECT_EQ(0u, *auxiliary);
  FakeDevice const& device = g_devices.at(static_cast<size_t>(index));
  if (device.address == nullptr) return -1;
  if (std::strcmp(device.address, "junk") == 0) {
    std::memcpy(text, "10.1.2.399999999", 16);  // 16 bytes, no terminator
    return 0;
  }
  std::strcpy(text, device.address);
  return 0;
}

std::vector<uint32_t> Copy(qx::kel::Vector<uint32_t> const& v) { return std::vector<uint32_t>(v.begin(), v.end()); }
std::vector<std::string> Copy(qx::kel::Vector<WideString> const& v) {
  std::vector<std::string> out;
  for (WideString const& s : v) out.emplace_back(qx::kel::NarrowString(s).c_str());
  return out;
}

class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTSymbolLoader& rt = RTSymbolLoader::instance();
    saved_[0] = reinterpret_cast<void*>(rt.enetGetNetworkDeviceCount);
    saved_[1] = reinterpret_cast<void*>(rt.enetGetMACAddressByIndex);
    saved_[2] = reinterpret_cast<void*>(rt.enetGetIPAddressByIndex);
    // This host: interface 2 is eth0 192.168.7.2 (so that is its local name), the name service
    // knows two names.
    interfaces_ = {{"lo", 1, true, A("127.0.0.1"), {}}, {"eth0", 2, false, A("192.168.7.2"), {2, 0, 0, 0, 0, 1}}};
    hosts_ = {{"remote", A("10.50.0.1")}, {"alias-of-me", A("192.168.7.2")}};
    qx::platform::netSetInterfaces(&interfaces_);
    qx::platform::netSetHosts(&hosts_);
    HostInfoTesting::Discard();
  }
  void TearDown() override {
    RTSymbolLoader& rt = RTSymbolLoader::instance();
    rt.enetGetNetworkDeviceCount = reinterpret_cast<qx::kel::osdep::EnetGetNetworkDeviceCountProc>(saved_[0]);
    rt.enetGetMACAddressByIndex = reinterpret_cast<qx::kel::osdep::EnetGetMACAddressByIndexProc>(saved_[1]);
    rt.enetGetIPAddressByIndex = reinterpret_cast<qx::kel::osdep::EnetGetIPAddressByIndexProc>(saved_[2]);
    HostInfoTesting::Discard();
    qx::platform::netSetInterfaces(nullptr);
    qx::platform::netSetHosts(nullptr);
  }
  // Devices from the fake table (null: no device functions at all).
  void devices(std::vector<FakeDevice> const* table) {
    RTSymbolLoader& rt = RTSymbolLoader::instance();
    if (table == nullptr) {
      rt.enetGetNetworkDeviceCount = nullptr;
      rt.enetGetMACAddressByIndex = nullptr;
      rt.enetGetIPAddressByIndex = nullptr;
      return;
    }
    g_devices = *table;
    rt.enetGetNetworkDeviceCount = &FakeCount;
    rt.enetGetMACAddressByIndex = &FakeMac;
    rt.enetGetIPAddressByIndex = &FakeAddress;
  }

  void* saved_[3] = {};
  std::vector<NetInterface> interfaces_;
  std::vector<NetHost> hosts_;
};

TEST_F(HostInfoTest, WithoutDeviceFunctionsOnlyTheLocalNameAndLoopback) {
  devices(nullptr);
  EXPECT_EQ((std::vector<uint32_t>{A("192.168.7.2"), A("127.0.0.1")}), Copy(HostInfo::instance().getIPAddresses()));
  EXPECT_TRUE(HostInfo::instance().getMACAddresses().empty());
  EXPECT_EQ(k_NONE, HostInfo::instance().getAddressForMac(WideString(u"00:00:00:00:00:00"), 5));
}

TEST_F(HostInfoTest, DeviceLists) {
  std::vector<FakeDevice> const table = {
      {"02:00:00:00:00:01", "192.168.7.2"}, {"02:00:00:00:00:01", "192.168.7.3"},  // two addresses
      {"02:00:00:00:00:0b", nullptr},                                              // address query fails
      {"02:00:00:00:00:0c", "0.0.0.0"},                                            // no address either
      {"02:00:00:00:00:0d", "10.9.8.7"},
      {"02:00:00:00:00:0D", "10.9.8.7"},  // the same MAC in other case, a repeated address
  };
  devices(&table);
  HostInfo& info = HostInfo::instance();
  // The local name's address is already listed, so only loopback follows the devices.
  EXPECT_EQ((std::vector<uint32_t>{A("192.168.7.2"), A("192.168.7.3"), A("10.9.8.7"), A("127.0.0.1")}),
            Copy(info.getIPAddresses()));
  EXPECT_EQ((std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:0b", "02:00:00:00:00:0c",
                                      "02:00:00:00:00:0d"}),
            Copy(info.getMACAddresses()));

  struct Case {
    char16_t const* mac;
    uint32_t n;
    uint32_t expected;
  } const cases[] = {
      {u"02:00:00:00:00:01", 0, A("192.168.7.2")},
      {u"02:00:00:00:00:01", 1, A("192.168.7.3")},
      {u"02:00:00:00:00:01", 2, k_NONE},  // the next entry is another interface's
      {u"02:00:00:00:00:0B", 0, k_NONE},  // listed without an address
      {u"02:00:00:00:00:0c", 1, k_NONE},  // listed once
      {u"02:00:00:00:00:0d", 1, A("10.9.8.7")},
      {u"02:00:00:00:00:0d", 0xFFFFFFFFu, k_NONE},
      {u"02:00:00:00:00:99", 0, k_NONE},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.expected, info.getAddressForMac(WideString(c.mac), c.n)) << qx::kel::NarrowString(WideString(c.mac)).c_str() << " " << c.n;
  }
  // The "no address" entries never make 0xFFFFFFFF an address of this host.
  EXPECT_FALSE(info.hasAddress(k_NONE));
  EXPECT_FALSE(qx::kel::osdep::IsLocalAddress(k_NONE));
  EXPECT_TRUE(info.hasAddress(A("192.168.7.3")));
}

TEST_F(HostInfoTest, UnterminatedDeviceTextsAreCutAtTheBuffer) {
  std::vector<FakeDevice> const table = {{"junk", "junk"}};
  devices(&table);
  std::vector<std::string> macs = Copy(HostInfo::instance().getMACAddresses());
  ASSERT_EQ(1u, macs.size());
  EXPECT_EQ(std::string(127, 'A'), macs[0]);
  // "10.1.2.39999999" (the 16th byte is dropped) is no address.
  EXPECT_EQ(k_NONE, HostInfo::instance().getAddressForMac(WideString(macs[0].c_str()), 0));
}

TEST_F(HostInfoTest, LocalAddressesAndNames) {
  devices(nullptr);
  struct AddressCase {
    char const* address;
    bool local;
  } const addresses[] = {
      {"127.0.0.1", true},  {"127.255.255.254", true}, {"127.1.2.3", true}, {"0.0.0.0", false},
      {"192.168.7.2", true}, {"192.168.7.9", false},    {"10.50.0.1", false},
  };
  for (AddressCase const& c : addresses) EXPECT_EQ(c.local, qx::kel::osdep::IsLocalAddress(A(c.address))) << c.address;

  char machineName[256] = {};
  ASSERT_EQ(0, gethostname(machineName, sizeof machineName - 1));
  std::string const shouted = [&] {
    std::string s = machineName;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  struct NameCase {
    std::string name;
    bool local;
  } const names[] = {
      {"localhost", true},   {"LocalHost", true},    {shouted, true},         {"192.168.7.2", true},
      {"127.0.0.1", true},   {"10.50.0.1", false},   {"alias-of-me", true},   {"remote", false},
      {"unknown", false},    {"", false},            {std::string(513, 'x'), false},
  };
  for (NameCase const& c : names) {
    EXPECT_EQ(c.local, qx::kel::osdep::IsLocalHostName(WideString(c.name.c_str()))) << c.name;
  }
}

TEST_F(HostInfoTest, RemoteHostAddress) {
  devices(nullptr);
  using qx::kel::osdep::GetRemoteHostAddress;
  hosts_.push_back({"10.1.2.3.example", A("10.77.0.1")});
  EXPECT_EQ(A("10.1.2.3"), GetRemoteHostAddress(WideString(u"10.1.2.3")));
  EXPECT_EQ(A("127.0.0.1"), GetRemoteHostAddress(WideString(u"LOCALHOST")));
  EXPECT_EQ(A("127.0.0.1"), GetRemoteHostAddress(WideString(u"alias-of-me")));
  EXPECT_EQ(A("10.50.0.1"), GetRemoteHostAddress(WideString(u"remote")));
  EXPECT_EQ(A("10.77.0.1"), GetRemoteHostAddress(WideString(u"10.1.2.3.example")));
  try {
    GetRemoteHostAddress(WideString(u"unknown"));
    ADD_FAILURE() << "no exception";
  } catch (qx::kel::osdep::NotResolvedException const& e) {
    EXPECT_STREQ("qx/kel/osdep/GetRemoteHostAddress", e.getFile());
    EXPECT_EQ(-1, e.getErrorCode());
  }
}

TEST_F(HostInfoTest, RemembersAtMostFiftyNamesThatAreNotLocal) {
  devices(nullptr);
  HostInfo& info = HostInfo::instance();
  EXPECT_FALSE(info.isLocalHostName(WideString(u"late-alias")));
  for (int i = 0; i < 49; ++i) EXPECT_FALSE(info.isLocalHostName(WideString(("other" + std::to_string(i)).c_str())));
  EXPECT_EQ(50u, HostInfoTesting::NotLocalNameCount());

  // The name becomes one of this host's; while it is remembered the old outcome stands.
  hosts_.push_back({"late-alias", A("192.168.7.2")});
  EXPECT_FALSE(info.isLocalHostName(WideString(u"late-alias")));
  EXPECT_FALSE(info.isLocalHostName(WideString(u"other-50")));  // the 51st drops the oldest
  EXPECT_EQ(50u, HostInfoTesting::NotLocalNameCount());
  EXPECT_TRUE(info.isLocalHostName(WideString(u"late-alias")));  // resolved again
}

TEST_F(HostInfoTest, LocalHostNameIsTheFirstInterfaceAddress) {
  EXPECT_EQ(WideString(u"192.168.7.2"), qx::kel::osdep::GetLocalHostName());
  EXPECT_EQ(WideString(u"192.168.7.2"), qx::kel::osdep::GetCachedHostName());
  interfaces_.clear();
  EXPECT_TRUE(qx::kel::osdep::GetLocalHostName().empty());
  EXPECT_EQ(WideString(u"192.168.7.2"), qx::kel::osdep::GetCachedHostName());  // computed once
}

TEST_F(HostInfoTest, EveryThreadSeesTheCompleteRecord) {
  std::vector<FakeDevice> const table = {{"02:00:00:00:00:01", "192.168.7.2"}, {"02:00:00:00:00:02", "10.9.8.7"}};
  devices(&table);
  constexpr int k_THREADS = 8;
  HostInfo* seen[k_THREADS] = {};
  size_t sizes[k_THREADS] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_THREADS; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = &HostInfo::instance();
      sizes[t] = seen[t]->getIPAddresses().size();
      qx::kel::osdep::IsLocalHostName(WideString(u"remote"));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < k_THREADS; ++t) {
    EXPECT_EQ(seen[0], seen[t]);
    EXPECT_EQ(3u, sizes[t]);
  }
}

TEST(HostText, FirstWordTruncateAndWildcards) {
  EXPECT_EQ(WideString(u"abc"), qx::kel::osdep::FirstWord(WideString(u" \t abc def")));
  EXPECT_EQ(WideString(u""), qx::kel::osdep::FirstWord(WideString(u" \t ")));
  qx::kel::NarrowString text("  abc\tdef");
  qx::kel::osdep::TruncateAfterFirstWord(text);
  EXPECT_STREQ("  abc", text.c_str());

  struct Case {
    char const* text;
    char const* pattern;
    bool match;
  } const cases[] = {
      {"Controller7", "controller?", true}, {"Controller", "controller?", false}, {"abc", "*", true},
      {"", "*", true},                      {"", "?", false},                     {"abXc", "a*c", true},
      {"abXcd", "a*c", false},              {"aXbXc", "a*b*c", true},             {"abc", "ABC", true},
      {"abc", "abcd", false},               {"aaa", "*a*a*a*", true},              {"ab", "*a*a*", false},
  };
  for (Case const& c : cases) EXPECT_EQ(c.match, qx::kel::osdep::WildcardMatch(c.text, c.pattern)) << c.text << " ~ " << c.pattern;
}

}  // namespace
