#include "sessions/AccessToken.h"

#include <iterator>

#include "qx/kel/Exception.h"
#include "qx/kel/NumericCast.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/osdep/Atomic.h"
#include "sessions/SecurityIds.h"

namespace {

namespace where {
// A token whose block count would not fit 16 bits.
inline constexpr qx::kel::exception::Location kUnframeable{"sessions/AccessToken", 103};
}  // namespace where

constexpr uint32_t k_MAX_BLOCK_COUNT = 0xFFFFu;

// Releases a token being built unless it is handed on.
class TokenHolder {
 public:
  explicit TokenHolder(IAccessToken* token) : token_(token) {}
  ~TokenHolder() {
    if (token_ != nullptr) token_->Release();
  }
  TokenHolder(TokenHolder const&) = delete;
  TokenHolder& operator=(TokenHolder const&) = delete;
  IAccessToken* get() const { return token_; }
  IAccessToken* handOver() {
    IAccessToken* t = token_;
    token_ = nullptr;
    return t;
  }

 private:
  IAccessToken* token_;
};

}  // namespace

AccessToken::AccessToken() : user_(EMPTY_SECID) { qx::kel::osdep::AtomicInit(&refs_, 1u); }

AccessToken::~AccessToken() { qx::kel::osdep::AtomicDestroy(&refs_); }

int32_t AccessToken::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IACCESSTOKEN) {
    *out = static_cast<IAccessToken*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t AccessToken::AddRef() { return qx::kel::osdep::AtomicIncrement(&refs_); }

uint32_t AccessToken::Release() {
  uint32_t const left = qx::kel::osdep::AtomicDecrement(&refs_);
  if (left == 0) delete this;
  return left;
}

qx::kel::Guid const* AccessToken::GetUserID() const { return &user_; }

void AccessToken::Serialize(qx::kel::AutoBuffer& buffer) const {
  // 16 bytes for the user and for each group, all written in one pass so that a failure leaves
  // the buffer as it was.
  if (groups_.size() >= 0xFFFFFFFFu / qx::kel::Guid::kWireSize) throw qx::kel::exception::BufferOverflow();
  uint32_t const size = static_cast<uint32_t>(groups_.size() + 1) * qx::kel::Guid::kWireSize;
  qx::kel::AppendSerialized(buffer, size, [this](uint8_t*& cursor, uint8_t const* end) {
    user_.serialize(cursor, end);
    for (qx::kel::Guid const& g : groups_) g.serialize(cursor, end);
  });
}

void AccessToken::SetUser(qx::kel::Guid const* user) { user_ = *user; }

void AccessToken::AddGroup(qx::kel::Guid const* group) { groups_.insert(*group); }

bool AccessToken::EnumGroups(uint16_t index, qx::kel::Guid const*& group) const {
  if (index >= groups_.size()) return false;
  group = &*std::next(groups_.begin(), index);
  return true;
}

uint16_t AccessToken::NumOfGroups() const { return qx::kel::NumericCast<uint16_t>(groups_.size()); }

IAccessToken* AccessToken::Copy() const {
  TokenHolder copy(new AccessToken());
  auto* t = static_cast<AccessToken*>(copy.get());
  t->user_ = user_;
  t->groups_ = groups_;
  return copy.handOver();
}

IAccessToken* NewAccessToken() { return new AccessToken(); }

uint16_t TokenBlockCount(IAccessToken const& token) {
  uint32_t const n = 1u + token.NumOfGroups();
  if (n > k_MAX_BLOCK_COUNT) qx::kel::exception::Raise<qx::kel::exception::OutOfRange>(where::kUnframeable);
  return static_cast<uint16_t>(n);
}

uint16_t AppendTokenBlock(IAccessToken const& token, qx::kel::AutoBuffer& buffer, bool withCount) {
  uint16_t const n = TokenBlockCount(token);
  if (!withCount) {
    token.Serialize(buffer);
    return n;
  }
  uint32_t const oldSize = buffer.size();
  uint8_t count[2];
  qx::kel::StoreLittleEndian(count, n);
  buffer.append(count, sizeof count);
  try {
    token.Serialize(buffer);
  } catch (...) {
    buffer.truncate(oldSize);
    throw;
  }
  return n;
}

IAccessToken* ReadTokenBlock(uint8_t const*& cursor, uint8_t const* end) {
  uint8_t const* at = cursor;
  uint16_t n = 0;
  qx::kel::DeserializeFromBuffer(n, at, end);
  // No token to read; taken as N - 1 in 16 bits it would ask for 65535 groups, a token that could
  // never be framed again.
  if (n == 0) throw qx::kel::exception::DeserializationError();
  if (qx::kel::RemainingBytes(at, end) / qx::kel::Guid::kWireSize < n)
    throw qx::kel::exception::DeserializationError();

  TokenHolder token(NewAccessToken());
  qx::kel::Guid id;
  id.deserialize(at, end);
  token.get()->SetUser(&id);
  for (uint16_t i = 1; i < n; ++i) {
    id.deserialize(at, end);
    token.get()->AddGroup(&id);
  }
  cursor = at;
  return token.handOver();
}
