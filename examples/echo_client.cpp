// kovra-echo-client [--help] HOST NAME TYPE [MESSAGE...]: connects to the service NAME of type TYPE on
// HOST, sends each message (default "hello") and prints the answer to each.
#include <climits>
#include <cstdio>
#include <cstring>

#include "examples/example_host.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/AutoBuffer.h"

// Works in lockstep: each message is sent and its answer awaited before the next one goes out, and
// the first failure ends the loop with exit code 1. Failures inside the loop break out instead of
// returning, so that the socket is still released at the end.
int main(int argc, char** argv) {
  std::vector<char const*> args;
  int const done = example::ReadCommandLine(
      argc, argv,
      "usage: kovra-echo-client [--help] [--] HOST NAME TYPE [MESSAGE...]\n"
      "Connects to the service NAME of type TYPE on HOST, sends each message (default \"hello\")\n"
      "and prints the answer to each.\n",
      3, INT_MAX, args);
  // Past this point the minimum of 3 operands guarantees that args[0] to args[2] exist.
  if (done >= 0) return done;
  example::Module module;
  if (!module.ok()) return 1;
  example::Wide const host = example::ToWide(args[0]);
  example::Wide const name = example::ToWide(args[1]);
  example::Wide const type = example::ToWide(args[2]);

  IKovraSocket* socket = nullptr;
  int32_t rc = module->newKovraClientSocket(nullptr, host.c_str(), name.c_str(), type.c_str(), nullptr, socket);
  if (rc < 0 || socket == nullptr) {
    std::fprintf(stderr, "kovra-echo-client: no socket (0x%08X)\n", static_cast<unsigned>(rc));
    return 1;
  }
  int exitCode = 0;
  char const* const fallback[] = {"hello"};
  // With HOST NAME TYPE a b, args holds 5 entries, so messages starts at args[3] and count is 2.
  // With just the three required operands, the single fallback entry is sent.
  char const* const* messages = args.size() > 3 ? args.data() + 3 : fallback;
  int const count = args.size() > 3 ? int(args.size()) - 3 : 1;
  for (int i = 0; i < count && exitCode == 0; ++i) {
    uint32_t const length = static_cast<uint32_t>(std::strlen(messages[i]));
    rc = socket->Send(messages[i], static_cast<int32_t>(length), 10000);
    if (rc < 0) {
      std::fprintf(stderr, "kovra-echo-client: send failed (0x%08X)\n", static_cast<unsigned>(rc));
      exitCode = 1;
      break;
    }
    std::printf("sent:     %s\n", messages[i]);
    qx::kel::AutoBuffer answer;
    rc = socket->Receive(answer, 10000);
    if (rc < 0) {
      std::fprintf(stderr, "kovra-echo-client: no answer (0x%08X)\n", static_cast<unsigned>(rc));
      exitCode = 1;
      break;
    }
    // The size goes in as the precision, so printing does not rely on a terminating zero; a zero
    // byte within the answer still ends the output early.
    std::printf("received: %.*s\n", static_cast<int>(answer.size()), reinterpret_cast<char const*>(answer.data()));
  }
  socket->Release();
  return exitCode;
}
