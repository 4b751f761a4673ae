#pragma once
// The access token: one user identifier and an ordered set of group identifiers.
//
// Its block on the wire (little-endian):
//   offset 0   2 bytes        N, 1 + the number of groups
//   offset 2   16 bytes       the user identifier (Guid wire form)
//   offset 18  16 x (N - 1)   the group identifiers in ascending order
// A block with N = 0 carries no token and no identifiers.
#include <cstdint>
#include <set>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Guid.h"
#include "sessions/ITokens.h"

class AccessToken : public IAccessToken {
 public:
  // Count 1, user EMPTY_SECID, no groups.
  AccessToken();
  AccessToken(AccessToken const&) = delete;
  AccessToken& operator=(AccessToken const&) = delete;

  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  qx::kel::Guid const* GetUserID() const override;
  void Serialize(qx::kel::AutoBuffer& buffer) const override;
  void SetUser(qx::kel::Guid const* user) override;
  void AddGroup(qx::kel::Guid const* group) override;
  bool EnumGroups(uint16_t index, qx::kel::Guid const*& group) const override;
  uint16_t NumOfGroups() const override;
  IAccessToken* Copy() const override;

 protected:
  virtual ~AccessToken();

 private:
  uint32_t volatile refs_;
  qx::kel::Guid user_;
  std::set<qx::kel::Guid> groups_;  // Guid's own ordering: Data1, Data2, Data3, then Data4 bytes
};

// A new, empty access token with one reference for the caller.
IAccessToken* NewAccessToken();

// The count N of the token's block. A token with 65535 groups or more cannot be framed in 16 bits
// and is refused with qx::kel::exception::OutOfRange (never cut to fewer entries).
uint16_t TokenBlockCount(IAccessToken const& token);

// Appends the token's block to `buffer`: with `withCount` the 2-byte count and the identifiers,
// else the identifiers alone (for a caller that writes the count elsewhere). Answers N. On any
// failure (a token that cannot be framed, a buffer that cannot grow) the buffer is as it was.
uint16_t AppendTokenBlock(IAccessToken const& token, qx::kel::AutoBuffer& buffer, bool withCount);

// Reads one token block from its count on, never past `end`: a new token with one reference for
// the caller, and the cursor just past the block. A count of 0 (no token) or a block that runs
// past `end` raises qx::kel::exception::DeserializationError; nothing is kept then and the cursor
// stays. Groups that occur twice leave one group.
IAccessToken* ReadTokenBlock(uint8_t const*& cursor, uint8_t const* end);
