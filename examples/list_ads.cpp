// kovra-list-ads [--help] HOST: prints what HOST's directory advertises: each service's name and type,
// its ports by slot, and its value strings.
#include <time.h>

#include <cstdio>

#include "examples/example_host.h"
#include "kovra/kvsock/IKovraAd.h"

// Asks for the list, then polls the query until its status is no longer 0 or the tries run out.
// The query is released before main returns, and so before the module's destructor runs its
// clean-up.
int main(int argc, char** argv) {
  std::vector<char const*> args;
  int const done = example::ReadCommandLine(argc, argv,
                                            "usage: kovra-list-ads [--help] HOST\n"
                                            "Prints the services that the directory of HOST advertises.\n",
                                            1, 1, args);
  if (done >= 0) return done;
  char const* const host = args[0];
  example::Module module;
  if (!module.ok()) return 1;
  oru::IKovraServiceQuery* query = module->newKovraServiceQuery(example::ToWide(host));
  if (query == nullptr) {
    std::fprintf(stderr, "kovra-list-ads: no service query\n");
    return 1;
  }
  query->addRef();
  int32_t status = 0;
  // Up to ten seconds for the host's list.
  for (int i = 0; i < 100 && query->getStatus(status) == 0; ++i) {
    // 100,000,000 ns is a tenth of a second, so 100 rounds make the ten seconds; a signal handler
    // can cut a sleep short.
    timespec const tenth = {0, 100000000};
    nanosleep(&tenth, nullptr);
  }
  int exitCode = 0;
  // Asked again because the loop ends both on an answer and on running out of tries; 0 here means
  // the latter.
  if (query->getStatus(status) == 0) {
    std::fprintf(stderr, "kovra-list-ads: no list from %s (0x%08X)\n", host, static_cast<unsigned>(status));
    exitCode = 1;
  } else {
    qx::kel::Vector<ServiceDataRecord> records = query->getServiceData();
    std::printf("%u services on %s\n", static_cast<unsigned>(records.size()), host);
    for (ServiceDataRecord const& r : records) {
      std::printf("  %s/%s", example::ToNarrow(r.name).c_str(), example::ToNarrow(r.type).c_str());
      // Index i pairs the two lists: slotPorts[i] is the port of slot slotIndexes[i], so slotPorts
      // must be at least as long as slotIndexes.
      for (uint32_t i = 0; i < r.slotIndexes.size(); ++i) {
        std::printf("  slot %u: port %u", unsigned(r.slotIndexes[i]), unsigned(r.slotPorts[i]));
      }
      if (!r.valueName.empty() || !r.valueType.empty()) {
        std::printf("  [%s %s]", example::ToNarrow(r.valueName).c_str(), example::ToNarrow(r.valueType).c_str());
      }
      std::printf("\n");
    }
  }
  query->release();
  return exitCode;
}
