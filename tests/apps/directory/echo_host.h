#pragma once
// The server host of the tests' private networks, run in a process of its own: its directory and
// the service "Echo" of type "ECHO", served until the stop pipe closes.

#include <unistd.h>

#include <string>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"
#include "support/report_pipe.h"

namespace qx::test {

// Reports "ready" (followed by the service's port when `sayPort`) once both are advertised, or
// "cannot advertise" and ends the process. `probing` starts the directory's own thread, which
// probes the services it lists.
inline void ServeDirectoryAndEcho(int report, int stop, bool probing, bool sayPort) {
  kvdirectory::Directory directory;
  EchoService echo;
  IKovraAd* directoryAd = nullptr;
  IKovraAd* echoAd = nullptr;
  if ((probing && !directory.Start()) ||
      KovraAd::newKovraAd(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory, directoryAd) != S_OK ||
      KovraAd::newKovraAd(u"Echo", u"ECHO", u"", u"", nullptr, 0, &echo, echoAd) != S_OK) {
    Say(report, "cannot advertise");
    ::_exit(2);
  }
  std::string ready = "ready";
  if (sayPort) ready += " " + std::to_string(static_cast<KovraAd*>(echoAd)->Manager()->Port());
  Say(report, ready);
  char c;
  while (::read(stop, &c, 1) == 1) {
  }
  echoAd->Release();
  directoryAd->Release();
  directory.Close();
  echo.Drop();
  MainSocket::shutdownCurrent();
}

}  // namespace qx::test
