#pragma once
// What the host programs of these tests share: the built module loaded with dlopen, waits on
// conditions met by the module's threads, the directory program, and the objects a host hands
// the module (a receiver that keeps what it is given, a publisher that takes every connection).
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "support/raw_udp_peer.h"

namespace qxhost {

using Factory = kovra::IKovraSockets* (*)(uint32_t, qx::kel::StatusChain*);

// A file of the build tree ($QX_TEST_BINARY_DIR).
inline std::string Built(char const* file) {
  char const* binaries = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(binaries != nullptr ? binaries : ".") + "/" + file;
}

class Module {
 public:
  Module() : path_(Built("libkvsock.so")) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) factory_ = reinterpret_cast<Factory>(dlsym(handle_, "kvsock_GetInterface"));
  }
  ~Module() { unload(); }
  Module(Module const&) = delete;
  Module& operator=(Module const&) = delete;

  bool ok() const { return factory_ != nullptr; }
  Factory factory() const { return factory_; }
  // The main interface with one reference.
  kovra::IKovraSockets* open() {
    alignas(qx::kel::StatusChain) unsigned char storage[sizeof(qx::kel::StatusChain)];
    auto* status = new (storage) qx::kel::StatusChain(E_FAIL);  // nothing in it to free
    kovra::IKovraSockets* sockets = factory_(kovra::k_KVSOCK_INTERFACE_VERSION, status);
    if (sockets != nullptr) sockets->addRef();
    return sockets;
  }
  // dlclose; true when the library is gone from the process afterwards.
  bool unload() {
    if (handle_ == nullptr) return true;
    dlclose(handle_);
    handle_ = nullptr;
    factory_ = nullptr;
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  Factory factory_ = nullptr;
};

// Waits for a condition met on the module's threads; the limit only guards against a hang.
template <class Condition>
bool WaitUntil(Condition condition, int limitMs = 30000) {
  for (int waited = 0; !condition(); waited += 2) {
    if (waited >= limitMs) return false;
    ::usleep(2000);
  }
  return true;
}

// The host's directory service, a program of its own, on this test's network.
class DirectoryProgram {
 public:
  DirectoryProgram() {
    char const* program = std::getenv("QX_TEST_DIRECTORY_PROGRAM");
    if (program == nullptr) return;
    char* const args[] = {const_cast<char*>(program), const_cast<char*>("--no-state"), nullptr};
    if (posix_spawn(&pid_, program, nullptr, nullptr, args, environ) != 0) pid_ = -1;
  }
  ~DirectoryProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DirectoryProgram(DirectoryProgram const&) = delete;
  DirectoryProgram& operator=(DirectoryProgram const&) = delete;

  // Once its endpoint answers a version probe at the well-known port.
  bool ready() const {
    if (pid_ <= 0) return false;
    RawUdpPeer peer;
    return WaitUntil([&] {
      peer.SendTo(2343, {0xFD, 0x00, 0x01, 0x00});
      auto answer = peer.Receive(50);
      return answer && !answer->empty() && (*answer)[0] == 0xFE;
    });
  }

 private:
  pid_t pid_ = -1;
};

// What one end of a connection is handed, kept for the test thread.
class Receiver final : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKETRECEIVER)) return E_NOINTERFACE;
    *out = static_cast<IKovraSocketReceiver*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override { return refs_.fetch_sub(1) - 1; }  // lives on the test's stack
  void Receive(qx::kel::AutoBuffer& message) override {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> hold(lock_);
      messages_.emplace_back(reinterpret_cast<char const*>(message.data()), message.size());
      action = std::move(onMessage_);
    }
    if (action) action();
  }
  void Status(uint32_t state, uint32_t, uint32_t) override {
    state_.store(state);
    if (state == KOVRA_STATE_CLOSED) closedSeen_.store(true);
  }
  void OnAccessTokenChange(IAccessToken const*) override {}

  uint32_t state() const { return state_.load(); }
  // Whether state 5 (closed or failed) was ever reported; a client tries again after it.
  bool closedSeen() const { return closedSeen_.load(); }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  uint32_t refs() const { return refs_.load(); }
  // Runs once, on the module's thread, after the next message is kept.
  void onNextMessage(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(lock_);
    onMessage_ = std::move(action);
  }

 private:
  std::atomic<uint32_t> refs_{0};
  std::atomic<uint32_t> state_{0};
  std::atomic<bool> closedSeen_{false};
  std::mutex lock_;
  std::vector<std::string> messages_;
  std::function<void()> onMessage_;
};

// Takes every connection to its service and keeps its socket.
class Publisher final : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t Release() override { return refs_.fetch_sub(1) - 1; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    if (raise_) throw std::runtime_error("publisher fault");
    socket->AddRef();
    accepted_.store(socket);
    receiver_.AddRef();
    *receiver = &receiver_;
    return S_OK;
  }

  // NewConnection raises instead of taking the connection.
  void raiseOnConnection() { raise_ = true; }
  IKovraSocket* accepted() const { return accepted_.load(); }
  Receiver& receiver() { return receiver_; }
  uint32_t refs() const { return refs_.load(); }

 private:
  std::atomic<uint32_t> refs_{0};
  std::atomic<IKovraSocket*> accepted_{nullptr};
  std::atomic<bool> raise_{false};
  Receiver receiver_;
};

}  // namespace qxhost
