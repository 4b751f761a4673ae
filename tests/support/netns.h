#pragma once
// A private test network of network namespaces: N hosts, each in a namespace of its own with
// loopback up and one interface "eth0" on a bridge that lives in a further namespace; host i has
// the address 10.213.0.(i+1)/24 and a default route through eth0, so that 255.255.255.255 reaches
// every other host of the bridge. Nothing is set up in the machine's own namespace; the
// namespaces (and with them every interface) are deleted when the network is destroyed.
//
//     TestNetwork net(3);
//     if (!net.ok()) GTEST_SKIP() << net.error();
//     pid_t child = fork();
//     if (child == 0) { if (!TestNetwork::Enter(net.nameOf(1))) _exit(1); ... _exit(0); }
//
// Needs root and the `ip` program; where either is missing, ok() is false and error() says why.

#include <cstdint>
#include <string>
#include <vector>

class TestNetwork {
 public:
  explicit TestNetwork(int hosts);
  ~TestNetwork();
  TestNetwork(TestNetwork const&) = delete;
  TestNetwork& operator=(TestNetwork const&) = delete;

  bool ok() const { return ok_; }
  std::string const& error() const { return error_; }
  int hosts() const { return static_cast<int>(hostNames_.size()); }
  // Name of host i's namespace (for `ip netns exec` or Enter).
  std::string const& nameOf(int host) const { return hostNames_[static_cast<size_t>(host)]; }
  // Host i's address, network byte order.
  uint32_t addressOf(int host) const;
  static std::string AddressText(int host);

  // Gives host i a further address on eth0 (dotted text, in 10.213.0.0/24).
  bool addAddress(int host, std::string const& address);

  // Moves the calling thread into the named namespace. Call it in a child process before it
  // starts any thread (or opens any socket meant for the test network).
  static bool Enter(std::string const& name);

 private:
  bool Run(std::vector<std::string> const& args);

  bool ok_ = false;
  std::string error_;
  std::string bridgeName_;
  std::vector<std::string> hostNames_;
  std::vector<std::string> made_;  // namespaces to delete, in order of creation
};
