#pragma once
// A security domain for tests: a table of users with passwords, proofs it issues at logon and
// checks later, and tokens that tell which user they stand for. Installed for the life of a
// ScopedFakeDomain.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/thinauth.h"
#include "qx/kel/Guid.h"

class FakeToken final : public IThinAuthToken {
 public:
  explicit FakeToken(qx::kel::Guid const& user) : user_(user) { live_.fetch_add(1); }
  uint32_t addRef() override { return refs_.fetch_add(1) + 1; }
  uint32_t release() override {
    uint32_t const left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  qx::kel::Guid const& user() const { return user_; }
  // Tokens not yet destroyed, of every fake domain.
  static int Live() { return live_.load(); }

 private:
  ~FakeToken() { live_.fetch_sub(1); }
  std::atomic<uint32_t> refs_{1};
  qx::kel::Guid user_;
  static inline std::atomic<int> live_{0};
};

// The user a domain token stands for; EMPTY_SECID-like all-zero Guid for null or a foreign token.
qx::kel::Guid TokenUser(IThinAuthToken const* token);

class FakeDomain final : public qx::security::domain::client::thinauth::ISecurityDomain {
 public:
  // The domain's identity for a session without credentials.
  static constexpr qx::kel::Guid k_ANONYMOUS{0x0D0D0D0D, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA};

  void AddUser(std::u16string const& name, std::u16string const& password, qx::kel::Guid const& user);
  // A code that every logon answers from now on (0: none).
  void FailLogons(int32_t code) { failCode_.store(code); }
  // The domain forgets every proof issued so far.
  void ForgetProofs();

  int32_t logon(qx::kel::Guid const& domain, char16_t const* user, char16_t const* password,
                std::vector<uint8_t>& proof, IThinAuthToken*& token) override;
  int32_t check(uint8_t const* proof, uint32_t length, IThinAuthToken*& token) override;
  IThinAuthToken* anonymousToken() override { return new FakeToken(k_ANONYMOUS); }

  int checks() const { return checks_.load(); }
  // The last proof issued.
  std::vector<uint8_t> lastProof();

 private:
  struct User {
    std::u16string password;
    qx::kel::Guid id;
  };
  std::mutex lock_;
  std::map<std::u16string, User> users_;
  std::vector<std::pair<std::vector<uint8_t>, qx::kel::Guid>> proofs_;
  std::vector<uint8_t> lastProof_;
  uint32_t issued_ = 0;
  std::atomic<int32_t> failCode_{0};
  std::atomic<int> checks_{0};
};

class ScopedFakeDomain {
 public:
  ScopedFakeDomain();
  ~ScopedFakeDomain();
  FakeDomain& operator*() { return *domain_; }
  FakeDomain* operator->() { return domain_.get(); }

 private:
  std::shared_ptr<FakeDomain> domain_;
};
