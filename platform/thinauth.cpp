#include "platform/thinauth.h"
#include "platform/module_static.h"

#include <atomic>
#include <mutex>

#include "qx/kel/ResultCodes.h"

namespace qx::security::domain::client::thinauth {
namespace {

using qx::security::CredentialsHandle;
using qx::security::ICredentials;

constexpr uint8_t k_FORMAT = 0x01;
constexpr uint32_t k_HEADER = 3;

std::mutex& DomainLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<ISecurityDomain>& InstalledDomain() {
  static qx::platform::ModuleStatic<std::shared_ptr<ISecurityDomain>> domain;
  return *domain;
}

std::shared_ptr<ISecurityDomain> CurrentDomain() {
  std::lock_guard<std::mutex> hold(DomainLock());
  return InstalledDomain();
}

// Counted objects of this layer: plain new and delete, destroyed by their last release.
template <class I>
class Counted : public I {
 public:
  uint32_t addRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t release() override {
    uint32_t const left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Counted() = default;

 private:
  std::atomic<uint32_t> refs_{1};
};

// Holds one reference given by a maker; releases it on every path.
template <class T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* taken) : p(taken) {}
  Owned(Owned const&) = delete;
  Owned& operator=(Owned const&) = delete;
  ~Owned() {
    if (p != nullptr) p->release();
  }
  T* detach() { return std::exchange(p, nullptr); }
};

class Credentials final : public Counted<ICredentials> {
 public:
  Credentials() = default;
  Credentials(uint8_t const* proof, uint32_t length) : proof_(proof, proof + length) { track(); }

  int32_t unused3() override { return E_NOTIMPL; }
  int32_t unused4() override { return E_NOTIMPL; }
  CredentialsHandle const* handle() const override { return proof_.empty() ? nullptr : &handle_; }
  int32_t unused6() override { return E_NOTIMPL; }
  int32_t unused7() override { return E_NOTIMPL; }
  int32_t unused8() override { return E_NOTIMPL; }
  int32_t unused9() override { return E_NOTIMPL; }

  uint32_t serializedSize() const override { return k_HEADER + static_cast<uint32_t>(proof_.size()); }

  void serialize(uint8_t*& cursor, uint8_t const* end) const override {
    uint32_t const size = serializedSize();
    if (cursor == nullptr || end < cursor || static_cast<uint32_t>(end - cursor) < size) {
      throw qx::kel::exception::BufferOverflow();
    }
    cursor[0] = k_FORMAT;
    cursor[1] = static_cast<uint8_t>(proof_.size() & 0xFFu);
    cursor[2] = static_cast<uint8_t>(proof_.size() >> 8);
    for (size_t i = 0; i < proof_.size(); ++i) cursor[k_HEADER + i] = proof_[i];
    cursor += size;
  }

  void deserialize(uint8_t const*& cursor, uint8_t const* end) override {
    if (cursor == nullptr || end < cursor || static_cast<uint32_t>(end - cursor) < k_HEADER || cursor[0] != k_FORMAT) {
      throw qx::kel::exception::DeserializationError();
    }
    uint32_t const length = static_cast<uint32_t>(cursor[1] | cursor[2] << 8);
    if (length > k_MAX_PROOF || static_cast<uint32_t>(end - cursor) - k_HEADER < length) {
      throw qx::kel::exception::DeserializationError();
    }
    std::vector<uint8_t> proof(cursor + k_HEADER, cursor + k_HEADER + length);
    Wipe();
    proof_.swap(proof);
    track();
    cursor += k_HEADER + length;
  }

 private:
  ~Credentials() override { Wipe(); }

  // A proof stands for the user's logon: its bytes do not outlive the object.
  void Wipe() noexcept {
    volatile uint8_t* bytes = proof_.data();
    for (size_t i = 0; i < proof_.size(); ++i) bytes[i] = 0;
  }

  void track() noexcept { handle_ = CredentialsHandle{proof_.data(), static_cast<uint32_t>(proof_.size())}; }

  std::vector<uint8_t> proof_;
  CredentialsHandle handle_{nullptr, 0};
};

class Session final : public Counted<IThinAuthSession> {
 public:
  // Takes over one reference of each (token may be null).
  Session(ICredentials* credentials, IThinAuthToken* token) : credentials_(credentials), token_(token) {}

  ICredentials* credentials() override {
    credentials_->addRef();
    return credentials_;
  }
  IThinAuthToken* accessToken() override {
    if (token_ != nullptr) token_->addRef();
    return token_;
  }

 private:
  ~Session() override {
    credentials_->release();
    if (token_ != nullptr) token_->release();
  }

  ICredentials* credentials_;
  IThinAuthToken* token_;
};

class Result final : public Counted<IThinAuthResult> {
 public:
  // Takes over the token's reference; remembers which proof was checked.
  Result(IThinAuthToken* token, CredentialsHandle const& checked)
      : token_(token), proof_(checked.proof, checked.proof + checked.length) {}

  // The token, with a reference, when `handle` is the proof that was checked.
  IThinAuthToken* tokenFor(CredentialsHandle const* handle) const {
    if (handle == nullptr || handle->length != proof_.size()) return nullptr;
    for (size_t i = 0; i < proof_.size(); ++i) {
      if (handle->proof[i] != proof_[i]) return nullptr;
    }
    token_->addRef();
    return token_;
  }

 private:
  ~Result() override {
    token_->release();
    volatile uint8_t* bytes = proof_.data();
    for (size_t i = 0; i < proof_.size(); ++i) bytes[i] = 0;
  }

  IThinAuthToken* token_;
  std::vector<uint8_t> proof_;
};

[[noreturn]] void Fail(int32_t code) { throw ThinAuthError(code); }

// A session without credentials: the domain's anonymous token, if it has one.
IThinAuthSession* AnonymousSession(ISecurityDomain* domain) {
  Owned<ICredentials> credentials(new Credentials());
  IThinAuthToken* token = domain != nullptr ? domain->anonymousToken() : nullptr;
  Owned<IThinAuthToken> held(token);
  IThinAuthSession* session = new Session(credentials.p, token);
  credentials.detach();
  held.detach();
  return session;
}

class Client final : public IThinAuth {
 public:
  // The one client lives as long as the process; its count only tells how many hold it.
  uint32_t addRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t release() override { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

  ICredentials* newCredentials() override { return new Credentials(); }

  IThinAuthSession* sessionFromAuthentication(qx::kel::SmartPtr<ICredentials> const& credentials,
                                              IThinAuthResult* result) override {
    auto const* checked = dynamic_cast<Result const*>(result);
    if (!credentials || checked == nullptr) Fail(E_INVALIDARG);
    Owned<IThinAuthToken> token(checked->tokenFor(credentials->handle()));
    if (token.p == nullptr) Fail(E_INVALIDARG);
    credentials->addRef();
    IThinAuthSession* session;
    try {
      session = new Session(credentials.get(), token.p);
    } catch (...) {
      credentials->release();
      throw;
    }
    token.detach();
    return session;
  }

  IThinAuthResult* authenticate(qx::kel::SmartPtr<ICredentials> const& credentials, uint32_t /*timeoutMs*/,
                                uint32_t /*flags*/, uint32_t /*reserved*/) override {
    if (!credentials) Fail(E_INVALIDARG);
    std::shared_ptr<ISecurityDomain> domain = CurrentDomain();
    if (!domain) Fail(THINAUTH_E_NO_DOMAIN);
    CredentialsHandle const* handle = credentials->handle();
    if (handle == nullptr) Fail(THINAUTH_E_LOGON_FAILURE);
    IThinAuthToken* token = nullptr;
    int32_t const rc = domain->check(handle->proof, handle->length, token);
    Owned<IThinAuthToken> held(token);
    if (rc < 0 || token == nullptr) Fail(THINAUTH_E_LOGON_FAILURE);
    IThinAuthResult* result = new Result(token, *handle);
    held.detach();
    return result;
  }

  IThinAuthSession* login(qx::kel::Guid const& domainId, WideString const& user, WideString const& password,
                          uint32_t /*timeoutMs*/, uint32_t /*flags*/) override {
    std::shared_ptr<ISecurityDomain> domain = CurrentDomain();
    if (!domain) Fail(THINAUTH_E_NO_DOMAIN);
    std::vector<uint8_t> proof;
    IThinAuthToken* token = nullptr;
    int32_t const rc = domain->logon(domainId, user.c_str(), password.c_str(), proof, token);
    Owned<IThinAuthToken> held(token);
    if (rc < 0) Fail(rc);
    if (token == nullptr || proof.empty() || proof.size() > k_MAX_PROOF) Fail(THINAUTH_E_LOGON_FAILURE);
    Owned<ICredentials> credentials(new Credentials(proof.data(), static_cast<uint32_t>(proof.size())));
    volatile uint8_t* bytes = proof.data();
    for (size_t i = 0; i < proof.size(); ++i) bytes[i] = 0;
    IThinAuthSession* session = new Session(credentials.p, token);
    credentials.detach();
    held.detach();
    return session;
  }

  int32_t unused7() override { return E_NOTIMPL; }

  IThinAuthSession* sessionFromCredentials(CredentialsHandle const* handle) override {
    std::shared_ptr<ISecurityDomain> domain = CurrentDomain();
    if (handle == nullptr || handle->length == 0) return AnonymousSession(domain.get());
    // What arrived is only a claim until the domain has checked it.
    IThinAuthToken* token = nullptr;
    if (domain && handle->length <= k_MAX_PROOF) {
      if (domain->check(handle->proof, handle->length, token) < 0 && token != nullptr) {
        token->release();
        token = nullptr;
      }
    }
    Owned<IThinAuthToken> held(token);
    Owned<ICredentials> credentials(new Credentials(handle->proof, handle->length));
    IThinAuthSession* session = new Session(credentials.p, token);
    credentials.detach();
    held.detach();
    return session;
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

}  // namespace

IThinAuth* GetThinAuthInterface(uint32_t version) {
  if (version != 2) return nullptr;
  static qx::platform::ModuleStatic<Client> client;
  return &*client;
}

void InstallSecurityDomain(std::shared_ptr<ISecurityDomain> domain) {
  std::lock_guard<std::mutex> hold(DomainLock());
  InstalledDomain().swap(domain);
}

}  // namespace qx::security::domain::client::thinauth
