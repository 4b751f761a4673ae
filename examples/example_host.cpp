#include "examples/example_host.h"

#include <signal.h>

#include <cstdio>

#include "qx/kel/StatusChain.h"

namespace example {

Module::Module() {
  qx::kel::StatusChain status;
  kovra::IKovraSockets* sockets = kovra::GetKovraSocketsInterface(kovra::k_KVSOCK_INTERFACE_VERSION, status);
  if (sockets == nullptr) {
    std::fprintf(stderr, "no module interface (0x%08X)\n", static_cast<unsigned>(status.code));
    return;
  }
  sockets->addRef();
  if (sockets->kovraSocketStartup() != 1) {
    std::fprintf(stderr, "module start-up failed\n");
    sockets->release();
    return;
  }
  sockets_ = sockets;
}

Module::~Module() {
  if (sockets_ == nullptr) return;
  sockets_->kovraSocketCleanup();
  sockets_->release();
}

Wide ToWide(char const* text) {
  Wide wide;
  for (char const* p = text; p != nullptr && *p != 0; ++p) {
    char16_t const c = static_cast<unsigned char>(*p);
    wide.append(&c, 1);
  }
  return wide;
}

std::string ToNarrow(Wide const& text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

namespace {
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  sigset_t set = StopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace example
