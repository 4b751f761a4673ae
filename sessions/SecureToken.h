#pragma once
// The security token: the user of a session, with the password, the domain, an 8-byte password
// hash (kept in a 16-byte field whose second half is zero), the administrator flag, the security
// level, the password's date and lifetime, and the user's access token.
//
// The password is never written to any log, and its storage is wiped when the token is
// destroyed. The hash is a compatibility format, not protection for the password.
#include <cstdint>

#include "qx/kel/StringBase.h"
#include "sessions/ITokens.h"

class SecureToken : public ISecureToken2 {
 public:
  using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

  struct Fields {
    WideString userName;
    WideString password;
    WideString domain;
    uint16_t hashScheme = 2;
    bool admin = false;
    uint16_t securityLevel = 0;
    double passDate = 0;      // days since 1899-12-30 00:00 UTC
    double passLifetime = 0;  // days; 0 never expires
    uint16_t idleTime = 0;

    ~Fields();  // wipes the password
  };

  // Count 1; the user hash is computed from the user name, the password and the scheme. The
  // token keeps its own reference to `accessToken`, which must not be null (null raises
  // qx::kel::exception::InvalidArgument).
  SecureToken(Fields const& fields, IAccessToken* accessToken);
  SecureToken(SecureToken const&) = delete;
  SecureToken& operator=(SecureToken const&) = delete;

  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  int32_t IsAdmin() const override;
  int32_t IsNobody() const override;
  int32_t SecurityLevel(unsigned int& level) override;
  int32_t GetUserName(char16_t** name) const override;
  int32_t GetUserID(qx::kel::Guid& id) const override;
  int32_t GetPassword(char16_t** password) const override;
  int32_t GetDomain(char16_t** domain) const override;
  int32_t HasPassword() override;
  int32_t GetIdleTime(unsigned int* idle) const override;
  int32_t SetIdleTime(unsigned int idle) override;
  int32_t SetPassDate() override;
  int32_t GetUserHash(unsigned char*& hash) const override;
  int32_t GetAccessToken(IAccessToken*& token) const override;

  int32_t PasswordExpired() const override;
  int32_t GetUserHash2(unsigned char* hash, uint32_t* length) const override;

  // Overwrites every unit of a text's storage, in a way the compiler may not drop.
  static void Wipe(WideString& text) noexcept;

 protected:
  virtual ~SecureToken();

 private:
  static constexpr uint32_t k_HASH_SIZE = 16;

  // A text wiped whenever it is destroyed, also when the token's construction fails half-way.
  struct SecretText {
    explicit SecretText(WideString const& t) : text(t) {}
    ~SecretText() { Wipe(text); }
    WideString text;
  };

  WideString userName_;
  SecretText password_;
  WideString domain_;
  unsigned char userHash_[k_HASH_SIZE] = {};
  uint16_t hashScheme_;
  uint32_t volatile refs_;
  bool admin_;
  uint16_t securityLevel_;
  double passDate_;
  double passLifetime_;
  uint16_t idleTime_;
  IAccessToken* accessToken_;
};

// Makes the "(nobody)" token (user ID_NOBODY, no groups, empty password, domain "Local") and
// stores it in *token with one reference for the caller. Answers 1; E_INVALIDARG for a null
// `token`.
int32_t NewNobodySecureToken(ISecureToken2** token);
