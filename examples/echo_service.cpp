// kovra-echo-service [--help] [NAME [TYPE]]: advertises a service (default "Echo" of type "ECHO") that
// sends every message it receives straight back, until it is interrupted.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "examples/example_host.h"
#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/ResultCodes.h"

namespace {

// Wakes the thread that sends what the connections' windows could not take at once.
class Backlog {
 public:
  void Wake() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      due_ = true;
    }
    wake_.notify_one();
  }
  // Waits until woken or, while answers wait for a peer's window, for a while.
  void Wait(bool waiting) {
    std::unique_lock<std::mutex> hold(lock_);
    if (waiting) {
      wake_.wait_for(hold, std::chrono::milliseconds(10), [&] { return due_; });
    } else {
      wake_.wait(hold, [&] { return due_; });
    }
    due_ = false;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool due_ = false;
};

// The receiver of one connection: answers each message with itself.
//
// Every connection of the service's endpoint shares one "ProcessPackets" thread for its
// callbacks, so an answer never waits there: it is handed to the socket without blocking
// (SendNoBlock and FlushBuffer), and what the peer's window cannot take yet waits here for the
// service's sender thread. One slow or stuck client thus costs the others nothing; one that
// leaves more than k_MAX_WAITING answers unread is disconnected.
class Echo final : public IKovraSocketReceiver {
 public:
  static constexpr size_t k_MAX_WAITING = 64;

  Echo(IKovraSocket* socket, Backlog& backlog) : backlog_(backlog) {
    void* noBlock = nullptr;
    if (socket->QueryInterface(IID_IKOVRASOCKETNOBLOCK, &noBlock) == S_OK) socket_ = static_cast<IKovraSocketNoBlock*>(noBlock);
  }
  bool ok() const { return socket_ != nullptr; }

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
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_ || overflowing_) return;
      waiting_.emplace_back();
      waiting_.back().swap(message);
      if (waiting_.size() > k_MAX_WAITING) {
        overflowing_ = true;
        wake = true;
      } else {
        wake = !PumpLocked();
      }
    }
    if (wake) backlog_.Wake();
  }
  // Called on the module's threads, also from inside a Disconnect: it takes no lock.
  void Status(uint32_t state, uint32_t error, uint32_t) override {
    if (state == KOVRA_STATE_CLOSED && !closed_.exchange(true)) {
      std::printf("echo: connection closed (0x%08X)\n", error);
      std::fflush(stdout);
    }
  }
  void OnAccessTokenChange(IAccessToken const*) override {}

  // On the sender thread: passes on what waits; answers whether anything still waits. A client
  // that reads too little is disconnected here, outside the module's callbacks.
  bool Pump() {
    bool drop = false;
    bool waiting = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) {
        waiting_.clear();
      } else if (overflowing_) {
        drop = !dropped_;
        dropped_ = true;
        waiting_.clear();
      } else {
        waiting = !PumpLocked();
      }
    }
    if (drop && socket_ != nullptr) {
      std::printf("echo: client reads too little, disconnected\n");
      std::fflush(stdout);
      socket_->Disconnect();
    }
    return waiting;
  }

  // Lets the socket go (never from inside its own calls).
  void Drop() {
    IKovraSocketNoBlock* socket = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::swap(socket, socket_);
      waiting_.clear();
    }
    if (socket != nullptr) socket->Release();
  }
  bool closed() const { return closed_; }

 private:
  ~Echo() = default;

  // Hands the waiting answers to the socket as far as the peer's window takes them; answers
  // whether nothing waits any more. Never blocks.
  bool PumpLocked() {
    if (socket_ == nullptr) return true;
    for (;;) {
      int32_t remaining = 0;
      if (socket_->FlushBuffer(remaining) != S_OK) {
        waiting_.clear();  // the connection has ended
        return true;
      }
      if (remaining > 0) return false;
      if (waiting_.empty()) return true;
      qx::kel::AutoBuffer next;
      next.swap(waiting_.front());
      waiting_.pop_front();
      if (socket_->SendNoBlock(next) != S_OK) {
        waiting_.clear();
        return true;
      }
    }
  }

  IKovraSocketNoBlock* socket_ = nullptr;
  Backlog& backlog_;
  std::atomic<uint32_t> refs_{1};
  std::atomic<bool> closed_{false};
  std::mutex lock_;
  std::deque<qx::kel::AutoBuffer> waiting_;
  bool overflowing_ = false;
  bool dropped_ = false;
};

class Publisher final : public IKovraPublisher {
 public:
  Publisher() : sender_([this] { Send(); }) {}
  ~Publisher() { DropAll(); }

  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    Echo* echo = new Echo(socket, backlog_);
    if (!echo->ok()) {
      echo->Release();
      return E_FAIL;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      echoes_.push_back(echo);
    }
    echo->AddRef();  // the module's
    *receiver = echo;
    std::printf("echo: new connection\n");
    std::fflush(stdout);
    backlog_.Wake();  // connections that have ended are let go on the sender thread
    return S_OK;
  }
  // Once the service is no longer advertised: stops the sender thread and lets every connection go.
  void DropAll() {
    if (sender_.joinable()) {
      stop_ = true;
      backlog_.Wake();
      sender_.join();
    }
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
  // The sender thread: passes on the answers that wait for their peers' windows, and lets go of
  // connections that have ended, outside their own calls.
  void Send() {
    bool waiting = false;
    while (!stop_) {
      backlog_.Wait(waiting);
      std::vector<Echo*> all;
      std::vector<Echo*> ended;
      {
        std::lock_guard<std::mutex> hold(lock_);
        for (Echo* echo : echoes_) {
          echo->AddRef();
          all.push_back(echo);
        }
      }
      waiting = false;
      for (Echo* echo : all) {
        if (echo->closed()) {
          ended.push_back(echo);
          continue;
        }
        if (echo->Pump()) waiting = true;
        echo->Release();
      }
      // Ended connections are let go of outside the list's lock, each once.
      for (Echo* echo : ended) {
        bool listed = false;
        {
          std::lock_guard<std::mutex> hold(lock_);
          auto const it = std::find(echoes_.begin(), echoes_.end(), echo);
          listed = it != echoes_.end();
          if (listed) echoes_.erase(it);
        }
        if (listed) {
          echo->Drop();
          echo->Release();  // the list's
        }
        echo->Release();
      }
    }
  }

  std::mutex lock_;
  std::vector<Echo*> echoes_;
  Backlog backlog_;
  std::atomic<bool> stop_{false};
  std::thread sender_;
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
  // Made before the module and so destroyed after its last clean-up: until then the module may
  // still call a connection's receiver, which reaches the publisher's backlog.
  Publisher publisher;
  example::Module module;
  if (!module.ok()) return 1;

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
