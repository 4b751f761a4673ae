/*
 * Starts and stops the sockets module for a program, parses its command line, converts its text
 * and lets it wait for a stop signal. The signal pair works through the thread mask: blocking
 * comes first, so that a later wait can collect the signal.
 */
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
  // Stored only once start-up has succeeded, so the destructor never cleans up a start-up that
  // failed; the failure path above has already given its reference back.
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
    // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9
    // where char is signed. Each byte yields one unit, with no UTF-8 decoding.
    char16_t const c = static_cast<unsigned char>(*p);
    wide.append(&c, 1);
  }
  return wide;
}

std::string ToNarrow(Wide const& text) {
  std::string narrow;
  // A character stored as a surrogate pair comes out as two question marks.
  for (char16_t c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return narrow;
}

int ReadCommandLine(int argc, char** argv, char const* usage, int minOperands, int maxOperands,
                    std::vector<char const*>& operands) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      std::fputs(usage, stdout);
      return 0;
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" fails the size test and counts as an operand, as does anything after "--".
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      std::fputs(usage, stderr);
      return 2;
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (int(operands.size()) < minOperands || int(operands.size()) > maxOperands) {
    std::fputs(usage, stderr);
    return 2;
  }
  return -1;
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
  // A signal that arrived after the blocking but before this call stays pending, so sigwait
  // returns at once.
  sigset_t set = StopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

}  // namespace example
