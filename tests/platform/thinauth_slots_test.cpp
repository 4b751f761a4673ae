// The security domain's client as a host and the domain's own client see it: every operation is
// reached through declarations that know only the slot order of its interfaces, never through
// the classes of this tree.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/thinauth.h"
#include "support/fake_domain.h"

// Declared outside any unnamed namespace: the compiler must not assume that no class derives
// from them (it would then resolve every call to the pure declaration).
namespace host {

using qx::security::CredentialsHandle;
using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

// Credentials: add reference, release, handle fifth, serializedSize tenth, serialize eleventh,
// deserialize twelfth; the other slots are never called.
struct ICredentials {
  virtual uint32_t addRef() = 0;
  virtual uint32_t release() = 0;
  virtual void slot3() = 0;
  virtual void slot4() = 0;
  virtual CredentialsHandle const* handle() = 0;
  virtual void slot6() = 0;
  virtual void slot7() = 0;
  virtual void slot8() = 0;
  virtual void slot9() = 0;
  virtual uint32_t serializedSize() = 0;
  virtual void serialize(uint8_t*& cursor, uint8_t const* end) = 0;
  virtual void deserialize(uint8_t const*& cursor, uint8_t const* end) = 0;
};

struct IThinAuthSession {
  virtual uint32_t addRef() = 0;
  virtual uint32_t release() = 0;
  virtual ICredentials* credentials() = 0;
  virtual IThinAuthToken* accessToken() = 0;
};

// The client: eight operations, the seventh never called.
struct IThinAuth {
  virtual uint32_t addRef() = 0;
  virtual uint32_t release() = 0;
  virtual ICredentials* newCredentials() = 0;
  virtual IThinAuthSession* sessionFromAuthentication(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials,
                                                      IThinAuthResult* result) = 0;
  virtual IThinAuthResult* authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials,
                                        uint32_t timeoutMs, uint32_t flags, uint32_t reserved) = 0;
  virtual IThinAuthSession* login(qx::kel::Guid const& domain, WideString const& user, WideString const& password,
                                  uint32_t timeoutMs, uint32_t flags) = 0;
  virtual void slot7() = 0;
  virtual IThinAuthSession* sessionFromCredentials(CredentialsHandle const* handle) = 0;
};

}  // namespace host

namespace {

using qx::security::CredentialsHandle;
using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

template <class Host, class Ours>
Host* AsHost(Ours* p) {
  return reinterpret_cast<Host*>(p);
}
template <class Ours, class Host>
Ours* AsOurs(Host* p) {
  return reinterpret_cast<Ours*>(p);
}

std::vector<uint8_t> Proof(CredentialsHandle const* handle) {
  if (handle == nullptr) return {};
  return std::vector<uint8_t>(handle->proof, handle->proof + handle->length);
}

constexpr qx::kel::Guid k_USER{0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
constexpr qx::kel::Guid k_DOMAIN{0xD0D0D0D0, 0x0001, 0x0002, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

// The sanitizer's check of dynamic types is off here: the host's declarations are not the
// classes of the objects, only their slot order.
__attribute__((no_sanitize("vptr"))) void ExerciseEverySlot() {
  ScopedFakeDomain domain;
  domain->AddUser(u"alice", u"secret", k_USER);
  auto* client = AsHost<host::IThinAuth>(qx::security::domain::client::thinauth::GetThinAuthInterface(2));
  ASSERT_NE(client, nullptr);
  client->addRef();

  // login (6) and the session's credentials: handle (5), serializedSize (10), serialize (11).
  host::IThinAuthSession* session = client->login(k_DOMAIN, WideString(u"alice"), WideString(u"secret"), 5000, 0);
  ASSERT_NE(session, nullptr);
  host::ICredentials* credentials = session->credentials();
  ASSERT_NE(credentials, nullptr);
  std::vector<uint8_t> const proof = Proof(credentials->handle());
  ASSERT_FALSE(proof.empty());
  EXPECT_EQ(proof, domain->lastProof());
  uint32_t const size = credentials->serializedSize();
  EXPECT_EQ(size, 3 + proof.size());
  std::vector<uint8_t> wire(size + 1, 0xEE);
  uint8_t* out = wire.data();
  credentials->serialize(out, wire.data() + wire.size());
  EXPECT_EQ(out, wire.data() + size);
  EXPECT_EQ(wire[size], 0xEE);

  // newCredentials (3) read back with deserialize (12) carry the same proof.
  host::ICredentials* received = client->newCredentials();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->handle(), nullptr);
  uint8_t const* in = wire.data();
  received->deserialize(in, wire.data() + size);
  EXPECT_EQ(in, wire.data() + size);
  EXPECT_EQ(Proof(received->handle()), proof);

  // authenticate (5), then sessionFromAuthentication (4): the domain vouches for the user.
  qx::kel::SmartPtr<qx::security::ICredentials> held(AsOurs<qx::security::ICredentials>(received));
  IThinAuthResult* result = client->authenticate(held, 5000, 0, 0);
  ASSERT_NE(result, nullptr);
  host::IThinAuthSession* checked = client->sessionFromAuthentication(held, result);
  result->release();
  ASSERT_NE(checked, nullptr);
  IThinAuthToken* token = checked->accessToken();
  EXPECT_EQ(TokenUser(token), k_USER);
  if (token != nullptr) token->release();
  checked->release();

  // sessionFromCredentials (8), given a handle or null.
  struct Case {
    CredentialsHandle const* handle;
    qx::kel::Guid user;
  } const cases[] = {{received->handle(), k_USER}, {nullptr, FakeDomain::k_ANONYMOUS}};
  for (Case const& c : cases) {
    host::IThinAuthSession* from = client->sessionFromCredentials(c.handle);
    ASSERT_NE(from, nullptr);
    IThinAuthToken* t = from->accessToken();
    EXPECT_EQ(TokenUser(t), c.user);
    if (t != nullptr) t->release();
    from->release();
  }

  received->release();
  credentials->release();
  session->release();
  client->release();
}

TEST(ThinAuthSlots, EveryOperationThroughTheHostsDeclarations) { ExerciseEverySlot(); }

}  // namespace
