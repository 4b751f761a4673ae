#include "qx/kel/osdep/HostInfo.h"
#include "qx/kel/CriticalSection.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "platform/vx_net.h"
#include "qx/kel/osdep/Atomic.h"
#include "qx/kel/osdep/SharedLibrary.h"

namespace qx::kel::osdep {

namespace {

using Wide = StringBase<char16_t>;

constexpr uint32_t k_NO_ADDRESS = 0xFFFFFFFFu;
constexpr char16_t k_ZERO_MAC[] = u"00:00:00:00:00:00";
constexpr uint32_t k_MAC_BUFFER = 128;
constexpr uint32_t k_ADDRESS_BUFFER = 16;
constexpr uint32_t k_HOST_NAME_BUFFER = 256;

using Hold = qx::kel::CriticalSectionLock;

uint8_t FirstOctet(uint32_t address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof bytes);
  return bytes[0];
}

// The address of a name through the platform's host table, or k_NO_ADDRESS.
uint32_t LookUp(Wide const& name) {
  NarrowString narrow(name);
  return static_cast<uint32_t>(hostGetByName(narrow.c_str()));
}

template <class T>
bool Contains(Vector<T> const& list, T const& value) {
  for (T const& item : list) {
    if (item == value) return true;
  }
  return false;
}

// The cached local host name.
qx::platform::ModuleStatic<Wide> s_HOSTNAME;
uint32_t volatile s_initFlag = 0;
qx::platform::ModuleStatic<qx::kel::CriticalSection> s_critSection;

}  // namespace

std::atomic<HostInfo*> HostInfo::hostInfo_{nullptr};
qx::platform::ModuleStatic<qx::kel::CriticalSection> HostInfo::cs_;

namespace {
// Deletes the record when the module is unloaded, before cs_ goes.
struct HostInfoDeleter {
  ~HostInfoDeleter() { HostInfoTesting::Discard(); }
};
qx::platform::ModuleStatic<HostInfoDeleter> g_hostInfoDeleter;
}  // namespace

HostInfo::HostInfo() = default;

HostInfo::~HostInfo() { delete socketInit_; }

HostInfo& HostInfo::instance() {
  if (HostInfo* ready = hostInfo_.load(std::memory_order_acquire)) return *ready;
  Hold hold(*cs_);
  if (HostInfo* ready = hostInfo_.load(std::memory_order_relaxed)) return *ready;
  // Gathered completely before anyone can see it; a failure publishes nothing.
  std::unique_ptr<HostInfo> made(new HostInfo);
  made->gather();
  hostInfo_.store(made.get(), std::memory_order_release);
  return *made.release();
}

void HostInfo::gather() {
  uint32_t const loopback = inet_addr("127.0.0.1");
  Wide const localName = GetLocalHostName();
  socketInit_ = new SocketInit;

  RTSymbolLoader& rt = RTSymbolLoader::instance();
  int32_t const count = rt.enetGetNetworkDeviceCount != nullptr ? rt.enetGetNetworkDeviceCount(0) : 0;
  for (int32_t index = 0; index < count; ++index) {
    // Both buffers are zero-filled and their last byte forced to 0 after the query, so that the
    // text is terminated whatever the device function wrote.
    char mac[k_MAC_BUFFER] = {};
    uint32_t macLength = k_MAC_BUFFER;
    if (rt.enetGetMACAddressByIndex == nullptr || rt.enetGetMACAddressByIndex(index, mac, &macLength) < 0) continue;
    mac[k_MAC_BUFFER - 1] = '\0';

    uint32_t address = k_NO_ADDRESS;
    char text[k_ADDRESS_BUFFER] = {};
    uint32_t textLength = k_ADDRESS_BUFFER;
    uint32_t auxiliary = 0;
    if (rt.enetGetIPAddressByIndex != nullptr &&
        rt.enetGetIPAddressByIndex(index, 0, text, &textLength, 0, &auxiliary, 0) >= 0) {
      text[k_ADDRESS_BUFFER - 1] = '\0';
      address = inet_addr(text);
      if (address == 0) address = k_NO_ADDRESS;
    }
    macs_.push_back(Wide(mac));
    addresses_.push_back(address);
  }

  uint32_t const named = LookUp(localName);
  if (named != 0 && named != k_NO_ADDRESS && FirstOctet(named) != 127 && FirstOctet(named) != 255 &&
      !Contains(addresses_, named)) {
    macs_.push_back(Wide(k_ZERO_MAC));
    addresses_.push_back(named);
  }

  macs_.push_back(Wide(k_ZERO_MAC));
  addresses_.push_back(loopback);

  addHostName(Wide(u"localhost"));
  char hostName[k_HOST_NAME_BUFFER] = {};
  if (gethostname(hostName, sizeof hostName - 1) == 0) {
    hostName[k_HOST_NAME_BUFFER - 1] = '\0';
    if (hostName[0] != '\0') addHostName(Wide(hostName));
  }
}

void HostInfo::addHostName(Wide const& name) {
  if (!Contains(hostNames_, name)) hostNames_.push_back(name);
}

Vector<uint32_t> HostInfo::getIPAddresses() {
  Hold hold(*cs_);
  Vector<uint32_t> result;
  for (uint32_t address : addresses_) {
    if (address != k_NO_ADDRESS && !Contains(result, address)) result.push_back(address);
  }
  return result;
}

Vector<Wide> HostInfo::getMACAddresses() {
  Hold hold(*cs_);
  Vector<Wide> result;
  Wide const zero(k_ZERO_MAC);
  for (Wide const& mac : macs_) {
    if (mac != zero && !Contains(result, mac)) result.push_back(mac);
  }
  return result;
}

uint32_t HostInfo::getAddressForMac(Wide const& mac, uint32_t n) {
  Hold hold(*cs_);
  uint32_t const size = macs_.size();
  for (uint32_t i = 0; i < size; ++i) {
    if (macs_[i] != mac) continue;
    if (n >= size - i) return k_NO_ADDRESS;
    uint32_t const j = i + n;
    return macs_[j] == mac ? addresses_[j] : k_NO_ADDRESS;
  }
  return k_NO_ADDRESS;
}

bool HostInfo::hasAddress(uint32_t address) {
  if (address == k_NO_ADDRESS) return false;  // the placeholder of a device without an address
  Hold hold(*cs_);
  return Contains(addresses_, address);
}

bool HostInfo::isLocalHostName(Wide const& name) {
  Hold hold(*cs_);
  if (Contains(hostNames_, name)) return true;
  for (Wide const& known : notLocalNames_) {
    if (known == name) return false;
  }
  uint32_t const address = LookUp(name);
  bool const local = address != k_NO_ADDRESS && Contains(addresses_, address);
  if (local) {
    hostNames_.push_back(name);
  } else {
    if (notLocalNames_.size() >= k_MAX_NOT_LOCAL_NAMES) notLocalNames_.pop_front();
    notLocalNames_.push_back(name);
  }
  return local;
}

Wide GetLocalHostName() {
  char interfaceName[k_VX_IF_NAME_SIZE + 1] = {};
  if (ifIndexToIfName(2, interfaceName) != OK) return Wide();
  interfaceName[k_VX_IF_NAME_SIZE] = '\0';
  char address[k_ADDRESS_BUFFER + 1] = {};
  if (ifAddrGet(interfaceName, address) != OK) return Wide();
  address[k_ADDRESS_BUFFER] = '\0';
  return Wide(address);
}

Wide const& GetCachedHostName() {
  if (AtomicRead(&s_initFlag) == 0) {
    Hold hold(*s_critSection);
    if (AtomicRead(&s_initFlag) == 0) {
      *s_HOSTNAME = GetLocalHostName();
      AtomicWrite(&s_initFlag, 1u);
    }
  }
  return *s_HOSTNAME;
}

bool IsLocalAddress(uint32_t address) {
  if (address == 0 || address == k_NO_ADDRESS) return false;
  uint32_t const host = ntohl(address);
  if (host >= 0x7F000001u && host <= 0x7FFFFFFEu) return true;
  return HostInfo::instance().hasAddress(address);
}

bool IsLocalHostName(Wide const& name) {
  if (name.length() < 1 || name.length() > 512) return false;
  NarrowString narrow(name);
  uint32_t const address = inet_addr(narrow.c_str());
  if (address != k_NO_ADDRESS && address != 0) return IsLocalAddress(address);
  return HostInfo::instance().isLocalHostName(name);
}

Wide FirstWord(Wide const& text) {
  char16_t const* p = text.begin();
  char16_t const* const end = text.end();
  while (p != end && (*p == u' ' || *p == u'\t')) ++p;
  char16_t const* const start = p;
  while (p != end && *p != u' ' && *p != u'\t') ++p;
  return Wide(start, static_cast<uint32_t>(p - start));
}

void TruncateAfterFirstWord(StringBase<char>& text) {
  uint32_t i = 0;
  uint32_t const n = text.length();
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (i < n && text[i] != ' ' && text[i] != '\t') ++i;
  if (i < n) text = StringBase<char>(text.c_str(), i);
}

bool WildcardMatch(char const* text, char const* pattern) {
  if (text == nullptr || pattern == nullptr) return false;
  auto same = [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  };
  char const* star = nullptr;  // the last "*" seen, and the text position it was tried at
  char const* resume = nullptr;
  while (*text != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (*pattern != '\0' && (*pattern == '?' || same(*pattern, *text))) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

void HostInfoTesting::Discard() {
  delete HostInfo::hostInfo_.exchange(nullptr, std::memory_order_acq_rel);
  AtomicWrite(&s_initFlag, 0u);
}

uint32_t HostInfoTesting::NotLocalNameCount() {
  HostInfo& info = HostInfo::instance();
  Hold hold(*HostInfo::cs_);
  return static_cast<uint32_t>(info.notLocalNames_.size());
}

}  // namespace qx::kel::osdep
