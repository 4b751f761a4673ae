// A host program of its own: it starts the module, lets it make its main client endpoint (a
// session does that without sending anything), reads the version record and cleans up. It exits
// with 0 when every step answered as it should.
#include <cstdio>
#include <cstring>
#include <new>

#include "kovra/kvsock/IKovraSockets.h"
#include "qx/kel/osdep/Version.h"
#include "sessions/IKovraSession.h"

namespace {
int Fail(char const* step) {
  std::fprintf(stderr, "kvsock-host: %s failed\n", step);
  return 1;
}
}  // namespace

int main() {
  // The status record is only written to here: nothing in it needs freeing.
  alignas(qx::kel::StatusChain) unsigned char storage[sizeof(qx::kel::StatusChain)];
  auto* status = new (storage) qx::kel::StatusChain(E_FAIL);
  kovra::IKovraSockets* sockets = kvsock_GetInterface(kovra::k_KVSOCK_INTERFACE_VERSION, status);
  if (sockets == nullptr || status->code != S_OK) return Fail("kvsock_GetInterface");
  sockets->addRef();
  if (sockets->kovraSocketStartup() != 1) return Fail("kovraSocketStartup");

  IKovraSession* session = nullptr;
  if (sockets->newKovraSession(&session) != 1 || session == nullptr) return Fail("newKovraSession");
  if (session->NobodyLogon() != S_OK) return Fail("NobodyLogon");
  session->Release();

  char const* const* record = nQXVersion_KVSOCK_IMPL_getVersionStringArray();
  if (record == nullptr || record[0] == nullptr || std::strncmp(record[0], "nQXVersion_", 11) != 0)
    return Fail("the version record");

  if (sockets->kovraSocketCleanup() != S_OK) return Fail("kovraSocketCleanup");
  sockets->release();
  std::printf("kvsock-host: %s\n", record[0]);
  return 0;
}
