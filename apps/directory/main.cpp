// kovra-directory: the directory service of this host. It advertises "KovraClassifieds" of type
// "CLASSADS" through the module (UDP port 2343) and runs until it is interrupted.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "apps/directory/Directory.h"
#include "apps/directory/StateFile.h"
#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "qx/kel/StatusChain.h"

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: kovra-directory [--state FILE | --no-state] [--log] [--help]\n"
               "Serves this host's directory of services (KovraClassifieds/CLASSADS) at UDP port 2343.\n"
               "  --state FILE  keep the entries in FILE across restarts\n"
               "                (default: $QX_RT_ROOT/kovra-directory.state)\n"
               "  --no-state    keep no state file\n"
               "  --log         write each registration, removal and expiry to standard error\n"
               "  --help        print this and exit\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string statePath = kvdirectory::DefaultStatePath();
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    char const* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      Usage(stdout);
      return 0;
    } else if (std::strcmp(a, "--state") == 0 && i + 1 < argc) {
      statePath = argv[++i];
    } else if (std::strcmp(a, "--no-state") == 0) {
      statePath.clear();
    } else if (std::strcmp(a, "--log") == 0) {
      log = true;
    } else {
      std::fprintf(stderr, "kovra-directory: unknown option %s\n", a);
      Usage(stderr);
      return 2;
    }
  }

  // The module's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::vector<kvdirectory::StoredEntry> stored;
  if (!statePath.empty()) {
    std::string message;
    kvdirectory::LoadResult const loaded = kvdirectory::LoadStateFile(statePath, stored, message);
    if (!message.empty()) std::fprintf(stderr, "kovra-directory: %s\n", message.c_str());
    if (loaded == kvdirectory::LoadResult::loaded && log) {
      std::fprintf(stderr, "kovra-directory: %zu entries read from %s\n", stored.size(), statePath.c_str());
    }
  }

  qx::kel::StatusChain status;
  kovra::IKovraSockets* module = kovra::GetKovraSocketsInterface(kovra::k_KVSOCK_INTERFACE_VERSION, status);
  if (module == nullptr) {
    std::fprintf(stderr, "kovra-directory: no module interface (0x%08X)\n", static_cast<unsigned>(status.code));
    return 1;
  }
  module->addRef();
  if (module->kovraSocketStartup() != 1) {
    std::fprintf(stderr, "kovra-directory: start-up failed\n");
    module->release();
    return 1;
  }

  int exitCode = 0;
  {
    kvdirectory::Directory directory;
    if (log) directory.SetLog([](std::string const& line) { std::fprintf(stderr, "kovra-directory: %s\n", line.c_str()); });
    directory.SetStatePath(statePath);
    directory.Restore(std::move(stored));
    IKovraAd* ad = nullptr;
    int32_t rc = module->advertiseKovraService(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory, ad);
    if (rc < 0 || ad == nullptr) {
      std::fprintf(stderr, "kovra-directory: cannot serve at UDP port %u (0x%08X)\n", k_CLASSADS_PORT,
                   static_cast<unsigned>(rc));
      exitCode = 1;
    } else if (!directory.Start()) {
      std::fprintf(stderr, "kovra-directory: cannot open its probe socket\n");
      ad->Release();
      exitCode = 1;
    } else {
      std::printf("kovra-directory: serving KovraClassifieds/CLASSADS at UDP port %u\n", k_CLASSADS_PORT);
      std::fflush(stdout);
      int signal = 0;
      sigwait(&stop, &signal);
      ad->Release();
    }
    directory.Close();
  }
  module->kovraSocketCleanup();
  module->release();
  return exitCode;
}
