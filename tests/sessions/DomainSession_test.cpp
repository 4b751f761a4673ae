// ctest: threaded
// Domain sessions and the security-domain client layer: logons with and without a domain, the
// logon block they write, and the credentials' own wire form.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/thinauth.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SerializeToBuffer.h"
#include "sessions/DomainSession.h"
#include "support/fake_domain.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qx::kel::Guid;
namespace thinauth = qx::security::domain::client::thinauth;

Guid const k_ALICE(u"{A11CE000-0000-4000-8000-000000000001}");
Guid const k_DOMAIN(u"{D0D0D0D0-0000-4000-8000-000000000002}");

Bytes Block(oru::DomainSession& session) {
  qx::kel::AutoBuffer buffer;
  if (session.serializeCredentials(buffer, true) != 1) return {};
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

TEST(DomainSession, WithoutDomainLogonsFailWithACode) {
  oru::DomainSession session;
  EXPECT_EQ(session.login(u"alice", u"secret", k_DOMAIN), thinauth::THINAUTH_E_NO_DOMAIN);
  qx::kel::SmartPtr<qx::security::ICredentials> foreign(thinauth::GetThinAuthInterface(2)->newCredentials());
  foreign->release();  // the holder keeps its own reference
  EXPECT_EQ(session.authenticate(foreign), thinauth::THINAUTH_E_NO_DOMAIN);
  EXPECT_TRUE(Block(session).empty()) << "a session that never logged on writes no logon block";
  // A session without credentials exists, but no domain vouches for it.
  EXPECT_TRUE(session.queryAccessToken().empty());
  EXPECT_EQ(Block(session), (Bytes{0x01, 0x00, 0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11, 0xBC, 0xE2, 0x00, 0x00,
                                   0xC0, 0xE5, 0x8B, 0xBE, 0x00, 0x01, 0x00, 0x00}));
}

TEST(DomainSession, LogonWritesTheBlockAndARefusalKeepsTheSessionBefore) {
  ScopedFakeDomain domain;
  domain->AddUser(u"alice", u"secret", k_ALICE);
  oru::DomainSession session;
  ASSERT_EQ(session.login(u"alice", u"secret", k_DOMAIN), S_OK);
  Bytes const proof = domain->lastProof();
  ASSERT_EQ(proof.size(), 20u);

  Bytes expected = {0x01, 0x00, 0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11, 0xBC, 0xE2,
                    0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE, 0x00, 0x01, 0x14, 0x00};
  expected.insert(expected.end(), proof.begin(), proof.end());
  EXPECT_EQ(Block(session), expected);
  EXPECT_EQ(TokenUser(session.queryAccessToken().get()), k_ALICE);

  auto const before = session.queryCredentials();
  EXPECT_EQ(session.login(u"alice", u"wrong", k_DOMAIN), thinauth::THINAUTH_E_LOGON_FAILURE);
  domain->FailLogons(static_cast<int32_t>(0x80001234u));
  EXPECT_EQ(session.login(u"alice", u"secret", k_DOMAIN), static_cast<int32_t>(0x80001234u));
  EXPECT_EQ(session.queryCredentials().get(), before.get());
  EXPECT_EQ(Block(session), expected);
}

TEST(DomainSession, AuthenticateAcceptsOnlyProofsTheDomainChecks) {
  ScopedFakeDomain domain;
  domain->AddUser(u"alice", u"secret", k_ALICE);
  oru::DomainSession alice;
  ASSERT_EQ(alice.login(u"alice", u"secret", k_DOMAIN), S_OK);

  oru::DomainSession other;
  EXPECT_EQ(other.authenticate(alice.queryCredentials()), S_OK);
  EXPECT_EQ(TokenUser(other.queryAccessToken().get()), k_ALICE);

  // Credentials read from bytes the domain never issued.
  IThinAuth* client = thinauth::GetThinAuthInterface(2);
  qx::kel::SmartPtr<qx::security::ICredentials> forged(client->newCredentials());
  forged->release();
  Bytes const bytes = {0x01, 0x04, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  uint8_t const* cursor = bytes.data();
  forged->deserialize(cursor, bytes.data() + bytes.size());
  EXPECT_EQ(other.authenticate(forged), thinauth::THINAUTH_E_LOGON_FAILURE);
  EXPECT_EQ(TokenUser(other.queryAccessToken().get()), k_ALICE) << "the session before is kept";
  domain->ForgetProofs();
  EXPECT_EQ(other.authenticate(alice.queryCredentials()), thinauth::THINAUTH_E_LOGON_FAILURE);
}

TEST(DomainSession, QueryOnAFreshSessionLogsOnWithoutCredentials) {
  ScopedFakeDomain domain;
  oru::DomainSession session;
  EXPECT_EQ(TokenUser(session.queryAccessToken().get()), FakeDomain::k_ANONYMOUS);
  EXPECT_FALSE(Block(session).empty());
}

struct WireCase {
  Bytes bytes;
  bool ok;
  uint32_t consumed;
  uint32_t proof;
};

TEST(Credentials, WireForm) {
  Bytes maxProof = {0x01, 0x00, 0x02};
  maxProof.resize(3 + 512, 0x5A);
  Bytes tooLong = {0x01, 0x01, 0x02};
  tooLong.resize(3 + 513, 0x5A);
  WireCase const cases[] = {
      {{}, false, 0, 0},
      {{0x01, 0x00}, false, 0, 0},
      {{0x02, 0x00, 0x00}, false, 0, 0},
      {{0x01, 0x02, 0x00, 0xAA}, false, 0, 0},
      {{0x01, 0x00, 0x00}, true, 3, 0},
      {{0x01, 0x02, 0x00, 0xAA, 0xBB, 0xCC}, true, 5, 2},
      {maxProof, true, 515, 512},
      {tooLong, false, 0, 0},
  };
  IThinAuth* client = thinauth::GetThinAuthInterface(2);
  for (WireCase const& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    qx::security::ICredentials* credentials = client->newCredentials();
    uint8_t const* cursor = c.bytes.data();
    uint8_t const* const end = c.bytes.data() + c.bytes.size();
    if (c.ok) {
      credentials->deserialize(cursor, end);
      EXPECT_EQ(cursor - c.bytes.data(), static_cast<ptrdiff_t>(c.consumed));
      auto const* handle = credentials->handle();
      EXPECT_EQ(handle == nullptr ? 0u : handle->length, c.proof);
      // Written back, the same bytes.
      qx::kel::AutoBuffer out;
      qx::kel::SerializeToBuffer(*credentials, out);
      EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), Bytes(c.bytes.begin(), c.bytes.begin() + c.consumed));
    } else {
      EXPECT_THROW(credentials->deserialize(cursor, end), qx::kel::exception::DeserializationError);
      EXPECT_EQ(cursor, c.bytes.data());
    }
    credentials->release();
  }
  EXPECT_EQ(thinauth::GetThinAuthInterface(1), nullptr);
}

// A logon on a host thread replaces the domain session while the connect thread writes it.
TEST(DomainSession, LogonWhileARequestIsWritten) {
  ScopedFakeDomain domain;
  domain->AddUser(u"alice", u"secret", k_ALICE);
  oru::DomainSession session;
  ASSERT_EQ(session.login(u"alice", u"secret", k_DOMAIN), S_OK);
  std::thread host([&session] {
    for (int i = 0; i < 200; ++i) {
      if (i % 2 == 0) {
        session.login(u"alice", u"secret", k_DOMAIN);
      } else {
        session.nobodyLogin();
      }
    }
  });
  for (int i = 0; i < 200; ++i) {
    Bytes const block = Block(session);
    ASSERT_TRUE(block.size() == 22u || block.size() == 42u) << block.size();
  }
  host.join();
}

}  // namespace
