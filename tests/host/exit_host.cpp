// A host program that ends without the module's last clean-up, in the way named by its argument:
//   alive          every object still held when main returns
//   released       every object released from main, no clean-up
//   callback       the service's objects released inside a receiver's callback, main returning
//                  at once
//   callback-wait  the same, main returning once the callback has released them
// It advertises a service of the name given second (each process its own), connects a client to it and exchanges a message first, so that every
// thread of the module is running. It answers 0 when it got that far; anything else (a crash,
// a sanitizer report, a hang) is the module's fault at the end of the process.
#include <cstdio>
#include <cstring>
#include <string>

#include "kovra/kvsock/IKovraAd.h"
#include "host_module.h"

namespace {

// Everything the module may still call is kept for the whole process, as a host must (never
// deleted, the module included: the library stays loaded).
struct Host {
  qxhost::Module module;
  kovra::IKovraSockets* sockets = nullptr;
  qxhost::Publisher publisher;
  qxhost::Receiver clientSide;
  IKovraAd* ad = nullptr;
  IKovraSocket* client = nullptr;
  std::atomic<bool> releasedInCallback{false};
};
Host* g_host = nullptr;

int Fail(char const* what) {
  std::fprintf(stderr, "exit_host: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string const way = argc > 1 ? argv[1] : "";
  std::string const name = argc > 2 ? argv[2] : "Echo";
  std::u16string const service(name.begin(), name.end());
  if (way != "alive" && way != "released" && way != "callback" && way != "callback-wait") return Fail("unknown way");
  g_host = new Host;
  Host& host = *g_host;
  if (!host.module.ok()) return Fail("the module does not load");
  host.sockets = host.module.open();
  if (host.sockets == nullptr || host.sockets->kovraSocketStartup() != 1) return Fail("no start-up");
  if (host.sockets->advertiseKovraService(service.c_str(), u"ECHO", u"", u"", nullptr, 0, &host.publisher, host.ad) != S_OK) {
    return Fail("no advertisement");
  }
  if (host.sockets->newKovraClientSocket(nullptr, u"127.0.0.1", service.c_str(), u"ECHO", &host.clientSide, host.client) !=
      S_OK) {
    return Fail("no client socket");
  }
  if (!qxhost::WaitUntil([&] {
        return host.clientSide.state() == KOVRA_STATE_CONNECTED && host.publisher.accepted() != nullptr;
      })) {
    return Fail("no connection");
  }
  if (way == "callback" || way == "callback-wait") {
    // On the service endpoint's thread: its last references go, so the endpoint is destroyed on
    // a thread of its own while the process ends.
    host.publisher.receiver().onNextMessage([&host] {
      host.publisher.accepted()->Release();
      host.ad->Release();
      host.releasedInCallback.store(true);
    });
  }
  if (host.client->Send("ping", 4, 5000) != S_OK) return Fail("no send");
  if (way == "released") {
    if (!qxhost::WaitUntil([&] { return !host.publisher.receiver().messages().empty(); })) return Fail("no message");
    host.client->Release();
    host.publisher.accepted()->Release();
    host.ad->Release();
    host.sockets->release();
  } else if (way == "callback") {
    host.client->Release();
    host.sockets->release();
  } else if (way == "callback-wait") {
    if (!qxhost::WaitUntil([&] { return host.releasedInCallback.load(); })) return Fail("no callback");
    host.client->Release();
    host.sockets->release();
  }
  return 0;
}
