#pragma once
// What the system knows about its own host: the IPv4 addresses of its network devices with their
// MAC addresses, the names under which it is known, and whether an address or a name is its own.
//
// Addresses are 32-bit values in network byte order, as inet_addr gives them; 0xFFFFFFFF stands
// for "no address" in the lists and is never an address of this host. MAC addresses are wide
// texts as the platform reports them; "00:00:00:00:00:00" marks an entry of no interface.
#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"

namespace qx::kel::osdep {

// Sockets need no start-up on this platform; the host information holds one all the same.
class SocketInit {
 public:
  SocketInit() = default;
  virtual ~SocketInit() = default;
};

// The process-wide record, gathered once on first use. Every operation holds cs_ for its whole
// run (name tests included, which may wait for the name service) and answers copies.
class HostInfo {
 public:
  virtual ~HostInfo();
  HostInfo(HostInfo const&) = delete;
  HostInfo& operator=(HostInfo const&) = delete;

  // The singleton; other threads see it only once it is completely gathered.
  static HostInfo& instance();

  // The distinct addresses, in list order, without 0xFFFFFFFF.
  Vector<uint32_t> getIPAddresses();
  // The distinct MAC addresses (case-insensitive), in list order, without the zero MAC.
  Vector<StringBase<char16_t>> getMACAddresses();
  // The address of the n-th entry (from 0) of the interface with that MAC, or 0xFFFFFFFF.
  uint32_t getAddressForMac(StringBase<char16_t> const& mac, uint32_t n);
  // True when the address is in the list; never for 0xFFFFFFFF.
  bool hasAddress(uint32_t address);
  // True when the name is one of this host's; the outcome is remembered.
  bool isLocalHostName(StringBase<char16_t> const& name);

 private:
  friend class HostInfoTesting;
  static constexpr uint32_t k_MAX_NOT_LOCAL_NAMES = 50;

  HostInfo();
  void gather();
  void addHostName(StringBase<char16_t> const& name);

  Vector<uint32_t> addresses_;
  Vector<StringBase<char16_t>> macs_;
  Vector<StringBase<char16_t>> hostNames_;
  std::deque<StringBase<char16_t>> notLocalNames_;
  SocketInit* socketInit_ = nullptr;

  static std::atomic<HostInfo*> hostInfo_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> cs_;
};

// The local host's name as this platform defines it: the dotted address text of interface 2;
// empty when it cannot be obtained.
StringBase<char16_t> GetLocalHostName();
// GetLocalHostName, computed once; later calls take no lock.
StringBase<char16_t> const& GetCachedHostName();

// True for 127.0.0.1 to 127.255.255.254 and for an address of this host; never for 0 or
// 0xFFFFFFFF.
bool IsLocalAddress(uint32_t address);
// True when the name (1 to 512 characters) denotes this host: a dotted address is tested as an
// address, any other name through the host information.
bool IsLocalHostName(StringBase<char16_t> const& name);

// The first run of characters other than space and tab, after leading spaces and tabs.
StringBase<char16_t> FirstWord(StringBase<char16_t> const& text);
// Ends text after its first such run (leading blanks stay).
void TruncateAfterFirstWord(StringBase<char>& text);
// Whole-text match: "*" any run (also none), "?" any one character, others equal regardless of
// case.
bool WildcardMatch(char const* text, char const* pattern);

// Test seam: drops the gathered record so that the next instance() gathers anew (from whatever
// interface table and run-time functions are in place then). No other thread may use it then.
class HostInfoTesting {
 public:
  static void Discard();
  static uint32_t NotLocalNameCount();
};

}  // namespace qx::kel::osdep
