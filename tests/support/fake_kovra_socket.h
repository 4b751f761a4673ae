#pragma once
// A scripted IKovraSocket for tests of code that talks over a socket: it records every message
// sent, hands out scripted answers to Receive, answers GetInfo from a table, and counts its
// references.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/ResultCodes.h"

namespace qx::test {

class FakeKovraSocket : public IKovraSocket {
 public:
  using Bytes = std::vector<uint8_t>;

  // --- script ---
  int32_t sendResult = S_OK;
  // Results of the receives in turn; after the last one, receiveDefault.
  std::deque<int32_t> receiveResults;
  int32_t receiveDefault = qx::kel::KV_E_TIMEOUT;
  std::deque<Bytes> answers;
  // GetInfo values by key (narrow copy of the wide key).
  std::map<std::string, Bytes> info;

  // --- record ---
  std::vector<Bytes> sent;
  std::vector<uint32_t> sendTimeouts;
  std::vector<uint32_t> receiveTimeouts;
  uint32_t refs = 1;

  int32_t QueryInterface(_GUID const& iid, void** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IKOVRASOCKET) {
      *out = static_cast<IKovraSocket*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override {
    std::lock_guard<std::mutex> g(m_);
    return ++refs;
  }
  uint32_t Release() override {
    std::lock_guard<std::mutex> g(m_);
    return --refs;  // owned by the test; never deleted here
  }

  int32_t Send(void const* data, int32_t length, uint32_t timeoutMs) override {
    std::lock_guard<std::mutex> g(m_);
    auto const* b = static_cast<uint8_t const*>(data);
    sent.emplace_back(b, b + (length > 0 ? length : 0));
    sendTimeouts.push_back(timeoutMs);
    return sendResult;
  }
  int32_t Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) override {
    return Send(message.data(), static_cast<int32_t>(message.size()), timeoutMs);
  }
  int32_t Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) override {
    std::lock_guard<std::mutex> g(m_);
    receiveTimeouts.push_back(timeoutMs);
    int32_t rc = receiveDefault;
    if (!receiveResults.empty()) {
      rc = receiveResults.front();
      receiveResults.pop_front();
    } else if (!answers.empty()) {
      rc = S_OK;
    }
    if (qx::kel::Succeeded(rc) && !answers.empty()) {
      message.clear();
      message.append(answers.front().data(), answers.front().size());
      answers.pop_front();
    }
    return rc;
  }
  uint32_t GetStatus(int32_t& error, uint32_t& elapsedMs) override {
    error = 0;
    elapsedMs = 0;
    return KOVRA_STATE_CONNECTED;
  }
  int32_t GetInfo(char16_t const* key, qx::kel::AutoBuffer& value) override {
    std::string narrow;
    for (char16_t const* p = key; p != nullptr && *p != 0; ++p) narrow.push_back(static_cast<char>(*p));
    auto it = info.find(narrow);
    if (it == info.end()) return 0;
    value.clear();
    value.append(it->second.data(), it->second.size());
    return 1;
  }
  int32_t Disconnect() override { return S_OK; }
  IKovraSocketReceiver* GetILSReceiver() override { return nullptr; }
  int32_t Flush() override { return S_OK; }

  // The last message sent, or an empty one.
  Bytes lastSent() const { return sent.empty() ? Bytes{} : sent.back(); }
  // For tests in which other threads send: the record read under the lock.
  size_t sentCount() {
    std::lock_guard<std::mutex> g(m_);
    return sent.size();
  }
  Bytes sentAt(size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return i < sent.size() ? sent[i] : Bytes{};
  }

 private:
  std::mutex m_;
};

}  // namespace qx::test
