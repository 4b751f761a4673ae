#include "support/scripted_directory.h"

#include <arpa/inet.h>

#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "kovra/kvsock/server/KovraAd.h"

namespace qx::test {
namespace {

FakeKovraSocket* g_directory = nullptr;

int32_t Connect(IKovraSocket*& socket) {
  g_directory->AddRef();
  socket = g_directory;
  return S_OK;
}

}  // namespace

ScriptedDirectory::ScriptedDirectory(FakeKovraSocket& directory) {
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  g_directory = &directory;
  directoryreg::SetConnectorForTesting(&Connect);
}

ScriptedDirectory::~ScriptedDirectory() {
  directoryreg::SetConnectorForTesting(nullptr);
  g_directory = nullptr;
  RealSocketTesting::SetBindAddress(0);
}

}  // namespace qx::test
