#pragma once
// What the messages being assembled on one endpoint may hold. A peer announces a message's length
// in its first fragment, but that is only its word: room is given as fragments arrive, a message
// announced longer than the largest one allowed is refused at once, and the partial messages of
// all the endpoint's sockets share one bound, so that peers that announce much and send slowly
// cannot fill the controller's memory between them.
//
// The largest message is "MaxMessageSize" of section "kovra" (bytes; default 4 MiB, a bound a
// host raises when it needs bigger messages); the endpoint's partial messages together hold at
// most k_PARTIAL_MESSAGES of them. The counts are atomic: sockets of several streams take and
// give back bytes on the endpoint's thread, closing sockets on any thread.

#include <atomic>
#include <cstdint>
#include <memory>

class MessageBudget {
 public:
  static constexpr uint32_t k_DEFAULT_MAX_MESSAGE = 4u << 20;
  static constexpr uint64_t k_PARTIAL_MESSAGES = 4;

  explicit MessageBudget(uint32_t maxMessage)
      : maxMessage_(maxMessage), limit_(uint64_t(maxMessage) * k_PARTIAL_MESSAGES) {}
  // With the configured largest message: read anew for each endpoint.
  static std::shared_ptr<MessageBudget> Make();
  // "MaxMessageSize" of section "kovra": a decimal count of bytes from 1 to 4294967295; the
  // default when it is missing or anything else.
  static uint32_t ReadMaxMessage();

  uint32_t MaxMessage() const { return maxMessage_; }
  // Counts bytes more as held, unless the bound would be passed (false: nothing counted).
  bool Take(uint64_t bytes);
  void Give(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_acq_rel); }
  uint64_t Held() const { return held_.load(std::memory_order_acquire); }
  uint64_t Limit() const { return limit_; }

 private:
  uint32_t const maxMessage_;
  uint64_t const limit_;
  std::atomic<uint64_t> held_{0};
};
