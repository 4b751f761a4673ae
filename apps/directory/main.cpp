// kovra-directory: the directory service of this host. It advertises "KovraClassifieds" of type
// "CLASSADS" through the module (UDP port 2343) and runs until it is interrupted.
#include <signal.h>

#include <cstdio>

#include "apps/directory/Directory.h"
#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "kovra/kvsock/KovraAd.h"
#include "qx/kel/StatusChain.h"

int main() {
  // The module's threads inherit this mask, so the signals reach only the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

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
    IKovraAd* ad = nullptr;
    int32_t rc = module->advertiseKovraService(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory, ad);
    if (rc < 0 || ad == nullptr) {
      std::fprintf(stderr, "kovra-directory: cannot serve at UDP port %u (0x%08X)\n", k_CLASSADS_PORT,
                   static_cast<unsigned>(rc));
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
