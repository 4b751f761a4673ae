// kovra-echo-service [--help] [NAME [TYPE]]: advertises a service (default "Echo" of type "ECHO") that
// sends every message it receives straight back, until it is interrupted.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "examples/example_host.h"
#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/ResultCodes.h"

namespace {

// The receiver of one connection: answers each message with itself.
class Echo final : public IKovraSocketReceiver {
 public:
  explicit Echo(IKovraSocket* socket) : socket_(socket) { socket_->AddRef(); }

  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKETRECEIVER)) return E_NOINTERFACE;
    *out = static_cast<IKovraSocketReceiver*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    uint32_t const left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  void Receive(qx::kel::AutoBuffer& message) override {
    std::printf("echo: %u bytes\n", message.size());
    std::fflush(stdout);
    socket_->Send(message, 5000);
  }
  void Status(uint32_t state, uint32_t error, uint32_t) override {
    if (state == KOVRA_STATE_CLOSED) {
      std::printf("echo: connection closed (0x%08X)\n", error);
      std::fflush(stdout);
      closed_ = true;
    }
  }
  void OnAccessTokenChange(IAccessToken const*) override {}

  // Lets the socket go (never from inside its own calls).
  void Drop() {
    if (socket_ != nullptr) socket_->Release();
    socket_ = nullptr;
  }
  bool closed() const { return closed_; }

 private:
  ~Echo() = default;
  IKovraSocket* socket_;
  std::atomic<uint32_t> refs_{1};
  std::atomic<bool> closed_{false};
};

class Publisher final : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    std::lock_guard<std::mutex> hold(lock_);
    // Connections that have ended are let go here, outside their own calls.
    for (auto it = echoes_.begin(); it != echoes_.end();) {
      if ((*it)->closed()) {
        (*it)->Drop();
        (*it)->Release();
        it = echoes_.erase(it);
      } else {
        ++it;
      }
    }
    Echo* echo = new Echo(socket);
    echoes_.push_back(echo);
    echo->AddRef();  // the module's
    *receiver = echo;
    std::printf("echo: new connection\n");
    std::fflush(stdout);
    return S_OK;
  }
  void DropAll() {
    std::vector<Echo*> all;
    {
      std::lock_guard<std::mutex> hold(lock_);
      all.swap(echoes_);
    }
    for (Echo* echo : all) {
      echo->Drop();
      echo->Release();
    }
  }

 private:
  std::mutex lock_;
  std::vector<Echo*> echoes_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char const*> args;
  int const done = example::ReadCommandLine(argc, argv,
                                            "usage: kovra-echo-service [--help] [NAME [TYPE]]\n"
                                            "Advertises the service NAME (default Echo) of type TYPE (default ECHO)\n"
                                            "through this host's directory and answers every message with itself.\n",
                                            0, 2, args);
  if (done >= 0) return done;
  example::Wide const name = example::ToWide(args.size() > 0 ? args[0] : "Echo");
  example::Wide const type = example::ToWide(args.size() > 1 ? args[1] : "ECHO");
  example::BlockStopSignals();
  example::Module module;
  if (!module.ok()) return 1;

  Publisher publisher;
  IKovraAd* ad = nullptr;
  int32_t const rc = module->advertiseKovraService(name.c_str(), type.c_str(), u"", u"", nullptr, 0, &publisher, ad);
  if (rc < 0 || ad == nullptr) {
    char const* const hint = rc == qx::kel::QX_E_OBJECT_ALREADY_EXISTS ? "another running service holds the name"
                                                                       : "is kovra-directory running?";
    std::fprintf(stderr, "kovra-echo-service: advertising %s/%s failed (0x%08X); %s\n", example::ToNarrow(name).c_str(),
                 example::ToNarrow(type).c_str(), static_cast<unsigned>(rc), hint);
    return 1;
  }
  std::printf("kovra-echo-service: %s/%s advertised\n", example::ToNarrow(name).c_str(),
              example::ToNarrow(type).c_str());
  std::fflush(stdout);
  example::WaitForStopSignal();
  ad->Release();
  publisher.DropAll();
  return 0;
}
