/*
 * Plays a security domain from in-memory tables: logon matches a name and password, issues a proof
 * and a token, and check later turns a known proof back into a token for the same user.
 * ScopedFakeDomain installs one for its lifetime. One mutex guards the tables, while the forced
 * failure code and the check counter are atomics.
 */
#include "support/fake_domain.h"

#include <random>

namespace thinauth = qx::security::domain::client::thinauth;

qx::kel::Guid TokenUser(IThinAuthToken const* token) {
  auto const* fake = dynamic_cast<FakeToken const*>(token);
  return fake != nullptr ? fake->user() : qx::kel::Guid(u"{00000000-0000-0000-0000-000000000000}");
}

void FakeDomain::AddUser(std::u16string const& name, std::u16string const& password, qx::kel::Guid const& user) {
  std::lock_guard<std::mutex> hold(lock_);
  // Adding a name again replaces its password and id, but proofs issued earlier keep the id they
  // were issued with.
  users_[name] = User{password, user};
}

void FakeDomain::ForgetProofs() {
  std::lock_guard<std::mutex> hold(lock_);
  proofs_.clear();
}

std::vector<uint8_t> FakeDomain::lastProof() {
  std::lock_guard<std::mutex> hold(lock_);
  return lastProof_;
}

int32_t FakeDomain::logon(qx::kel::Guid const&, char16_t const* user, char16_t const* password,
                          std::vector<uint8_t>& proof, IThinAuthToken*& token) {
  // A forced code wins before the name is looked up, and no proof is issued. It does not affect
  // check.
  if (int32_t const code = failCode_.load()) return code;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = users_.find(user != nullptr ? user : u"");
  if (it == users_.end() || it->second.password != (password != nullptr ? password : u"")) {
    return thinauth::THINAUTH_E_LOGON_FAILURE;
  }
  // An unguessable ticket, remembered for the user.
  std::random_device random;
  // A proof is 20 bytes: four random words, then the issue counter, each lowest byte first. The
  // counter keeps proofs distinct even if the random part repeats.
  proof.clear();
  for (int i = 0; i < 4; ++i) {
    uint32_t const r = random();
    for (int b = 0; b < 4; ++b) proof.push_back(static_cast<uint8_t>(r >> (8 * b)));
  }
  ++issued_;
  for (int b = 0; b < 4; ++b) proof.push_back(static_cast<uint8_t>(issued_ >> (8 * b)));
  proofs_.emplace_back(proof, it->second.id);
  lastProof_ = proof;
  // The new token starts with one reference, which passes to the caller.
  token = new FakeToken(it->second.id);
  return S_OK;
}

int32_t FakeDomain::check(uint8_t const* proof, uint32_t length, IThinAuthToken*& token) {
  // Failed checks count too.
  checks_.fetch_add(1);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto const& [issued, user] : proofs_) {
    if (issued.size() != length) continue;
    bool same = true;
    for (uint32_t i = 0; i < length; ++i) same = same && issued[i] == proof[i];
    if (same) {
      token = new FakeToken(user);
      return S_OK;
    }
  }
  return thinauth::THINAUTH_E_LOGON_FAILURE;
}

ScopedFakeDomain::ScopedFakeDomain() : domain_(std::make_shared<FakeDomain>()) {
  thinauth::InstallSecurityDomain(domain_);
}

ScopedFakeDomain::~ScopedFakeDomain() { thinauth::InstallSecurityDomain(nullptr); }
