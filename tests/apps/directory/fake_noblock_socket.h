#pragma once
// A scripted no-block socket for the directory's tests: its window takes as many bytes as the
// test allows, whole messages are recorded as they are taken, GetInfo answers from a table, and
// Disconnect reports the closing to the receiver as the module does. Blocking sends are counted:
// the directory must never make one.

#include <climits>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/ResultCodes.h"

namespace qx::test {

class FakeNoBlockSocket : public IKovraSocketNoBlock {
 public:
  using Bytes = std::vector<uint8_t>;

  // --- script ---
  // Bytes the window still takes (each FlushBuffer takes what it can and lowers it).
  int64_t window = INT64_MAX;
  int32_t flushResult = S_OK;
  std::map<std::string, Bytes> info;
  IKovraSocketReceiver* receiver = nullptr;  // told of Disconnect

  // --- record ---
  std::vector<Bytes> sent;  // whole messages, as the window took their last byte
  uint32_t refs = 1;
  int blockingSends = 0;
  int disconnects = 0;

  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKET) && !(iid == IID_IKOVRASOCKETNOBLOCK)) return E_NOINTERFACE;
    *out = static_cast<IKovraSocketNoBlock*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }  // owned by the test

  int32_t Send(void const*, int32_t, uint32_t) override {
    ++blockingSends;
    return S_OK;
  }
  int32_t Send(qx::kel::AutoBuffer const&, uint32_t) override {
    ++blockingSends;
    return S_OK;
  }
  int32_t Receive(qx::kel::AutoBuffer&, uint32_t) override { return qx::kel::KV_E_WRONG_MODE; }
  uint32_t GetStatus(int32_t& error, uint32_t& elapsedMs) override {
    error = 0;
    elapsedMs = 0;
    return KOVRA_STATE_CONNECTED;
  }
  int32_t GetInfo(char16_t const* key, qx::kel::AutoBuffer& value) override {
    std::string narrow;
    for (char16_t const* p = key; *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
    auto it = info.find(narrow);
    if (it == info.end()) return 0;
    value.clear();
    value.append(it->second.data(), it->second.size());
    return 1;
  }
  int32_t Disconnect() override {
    if (disconnects++ == 0 && receiver != nullptr) receiver->Status(KOVRA_STATE_CLOSED, uint32_t(E_ABORT), 0);
    return S_OK;
  }
  IKovraSocketReceiver* GetILSReceiver() override { return nullptr; }
  int32_t Flush() override { return S_OK; }

  int32_t SendNoBlock(qx::kel::AutoBuffer& message) override {
    if (cursor_ != pending_.size()) return qx::kel::KV_E_WRONG_MODE;
    pending_.assign(message.data(), message.data() + message.size());
    message.clear();
    cursor_ = 0;
    return S_OK;
  }
  int32_t FlushBuffer(int32_t& remaining) override {
    remaining = int32_t(pending_.size() - cursor_);
    if (qx::kel::Failed(flushResult)) return flushResult;
    if (remaining == 0) return S_OK;
    size_t const take = size_t(std::min<int64_t>(window, int64_t(remaining)));
    cursor_ += take;
    window -= int64_t(take);
    remaining = int32_t(pending_.size() - cursor_);
    if (remaining == 0) sent.push_back(pending_);
    return S_OK;
  }
  uint32_t GetStatusEx(int32_t& error, uint32_t& elapsedMs, uint32_t& changes) override {
    changes = 0;
    return GetStatus(error, elapsedMs);
  }

  Bytes lastSent() const { return sent.empty() ? Bytes{} : sent.back(); }

 private:
  Bytes pending_;
  size_t cursor_ = 0;
};

}  // namespace qx::test
