#pragma once
// The token interfaces: IAccessToken (a user's identity on the network: one user identifier and
// an ordered set of group identifiers) and ISecureToken / ISecureToken2 (the user of a session).
// All three follow the component-object rules of IUnknown; their objects are destroyed only by
// their last Release.
#include <cstdint>

#include "platform/guts_com.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Guid.h"

// {B477E151-0E08-11D3-BCD5-0000C0E58BBE}
inline constexpr _GUID IID_IACCESSTOKEN = {
    0xB477E151, 0x0E08, 0x11D3, {0xBC, 0xD5, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {EE6D5F02-9796-11D2-BB51-0000C0E58BBE}
inline constexpr _GUID IID_ISECURETOKEN = {
    0xEE6D5F02, 0x9796, 0x11D2, {0xBB, 0x51, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {EED4CF20-F3E7-11D3-A31A-00600899EA63}
inline constexpr _GUID IID_ISECURETOKEN2 = {
    0xEED4CF20, 0xF3E7, 0x11D3, {0xA3, 0x1A, 0x00, 0x60, 0x08, 0x99, 0xEA, 0x63}};

class IAccessToken : public IUnknown {
 public:
  // The user identifier, valid while the token lives.
  virtual qx::kel::Guid const* GetUserID() const = 0;
  // Appends the user identifier, then every group identifier in ascending order, 16 bytes each
  // in the Guid wire form. The block's count is written by whoever frames it.
  virtual void Serialize(qx::kel::AutoBuffer& buffer) const = 0;
  virtual void SetUser(qx::kel::Guid const* user) = 0;
  // A group already present leaves the set unchanged.
  virtual void AddGroup(qx::kel::Guid const* group) = 0;
  // The group at `index` of the ascending order; false (and `group` untouched) past the end.
  virtual bool EnumGroups(uint16_t index, qx::kel::Guid const*& group) const = 0;
  // Raises qx::kel::exception::OutOfRange above 65535 groups.
  virtual uint16_t NumOfGroups() const = 0;
  // A new token with one reference, the same user and the same groups.
  virtual IAccessToken* Copy() const = 0;

 protected:
  ~IAccessToken() = default;
};

class ISecureToken : public IUnknown {
 public:
  virtual int32_t IsAdmin() const = 0;   // S_OK or E_FAIL
  virtual int32_t IsNobody() const = 0;  // S_OK for the user "(nobody)" in any case, else E_FAIL
  virtual int32_t SecurityLevel(unsigned int& level) = 0;
  // The three texts come back as counted strings (qx::kel::AllocCountedString) the caller frees.
  virtual int32_t GetUserName(char16_t** name) const = 0;
  virtual int32_t GetUserID(qx::kel::Guid& id) const = 0;
  virtual int32_t GetPassword(char16_t** password) const = 0;
  virtual int32_t GetDomain(char16_t** domain) const = 0;
  virtual int32_t HasPassword() = 0;  // S_OK unless the password is empty (E_FAIL)
  virtual int32_t GetIdleTime(unsigned int* idle) const = 0;
  virtual int32_t SetIdleTime(unsigned int idle) = 0;  // E_NOTIMPL
  virtual int32_t SetPassDate() = 0;                   // the password date becomes today
  // Copies the 8-byte password hash to the caller's buffer of at least 8 bytes.
  virtual int32_t GetUserHash(unsigned char*& hash) const = 0;
  // Answers 1 with the access token and a reference for the caller.
  virtual int32_t GetAccessToken(IAccessToken*& token) const = 0;

 protected:
  ~ISecureToken() = default;
};

class ISecureToken2 : public ISecureToken {
 public:
  virtual int32_t PasswordExpired() const = 0;  // 1 when expired, else 0
  // A null buffer asks for the length (16); otherwise min(16, *length) bytes are copied.
  virtual int32_t GetUserHash2(unsigned char* hash, uint32_t* length) const = 0;

 protected:
  ~ISecureToken2() = default;
};
