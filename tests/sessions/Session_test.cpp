// Sessions: the two families, the faces, the callbacks, the sockets and the owner, and the
// identity bytes a session puts into its sockets' connect requests.
#include <gtest/gtest.h>

#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/ResultCodes.h"
#include "sessions/OwnLogon.h"
#include "sessions/SecurityIds.h"
#include "sessions/Session.h"
#include "support/fake_domain.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qx::kel::Guid;

Bytes const k_NOBODY = {0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11,
                        0xBC, 0xE2, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE};

// The sessions' owner for these tests: a list in place of the main client endpoint.
std::vector<oru::Session*>& Listed() {
  static std::vector<oru::Session*> listed;
  return listed;
}
int g_owner = 0;

class RecordingOwner : public ::testing::Environment {
 public:
  void SetUp() override {
    oru::SetSessionOwner({[](oru::Session* s) -> void* {
                            Listed().push_back(s);
                            return &g_owner;
                          },
                          [](void* owner, oru::Session* s) {
                            EXPECT_EQ(owner, &g_owner);
                            std::erase(Listed(), s);
                          }});
  }
};
::testing::Environment* const g_recordingOwner = ::testing::AddGlobalTestEnvironment(new RecordingOwner);

// A session with its first reference, through the own-logon face.
struct Made {
  Made() { oru_NewKovraSession(&face); }
  ~Made() { face->Release(); }
  oru::Session* session() { return static_cast<oru::Session*>(face); }
  IDomainSession* domain() { return session(); }
  IKovraSession* face = nullptr;
};

TEST(Session, TheFirstFamilyUsedIsKept) {
  {
    Made s;  // Logoff belongs to neither family
    EXPECT_EQ(s.face->Logoff(), E_NOTIMPL);
    EXPECT_EQ(s.domain()->nobodyLogin(), S_OK);
    EXPECT_EQ(s.face->NobodyLogon(), E_UNEXPECTED);
    ISecureToken* token = nullptr;
    EXPECT_EQ(s.face->QuerySecureToken(&token), E_UNEXPECTED);
    EXPECT_EQ(s.face->Logon(u"x", u"y", u"z"), E_UNEXPECTED);
  }
  {
    Made s;  // a refused Logon still fixes the family
    EXPECT_EQ(s.face->Logon(u"wizard", u"secret", u"Local"), E_FAIL);
    EXPECT_EQ(s.face->ChangePassword(u"wizard", u"secret", u"other"), E_FAIL);
    EXPECT_EQ(s.domain()->nobodyLogin(), E_UNEXPECTED);
    EXPECT_EQ(s.domain()->login(u"a", u"b", Guid()), E_UNEXPECTED);
    EXPECT_TRUE(s.domain()->queryAccessToken().empty());
    EXPECT_TRUE(s.domain()->queryCredentials().empty());
  }
}

TEST(Session, OwnLogonHoldsTheNobodyToken) {
  Made s;
  ISecureToken* token = reinterpret_cast<ISecureToken*>(&s);
  EXPECT_EQ(s.face->QuerySecureToken(&token), E_FAIL);
  EXPECT_EQ(token, reinterpret_cast<ISecureToken*>(&s)) << "out pointer untouched";
  ASSERT_EQ(s.face->NobodyLogon(), S_OK);
  ASSERT_EQ(s.face->QuerySecureToken(&token), S_OK);
  EXPECT_EQ(token->IsNobody(), S_OK);
  Guid user;
  token->GetUserID(user);
  EXPECT_EQ(user, ID_NOBODY);
  // A second logon replaces the token; the one handed out stays valid.
  ASSERT_EQ(s.face->NobodyLogon(), S_OK);
  ISecureToken* second = nullptr;
  ASSERT_EQ(s.face->QuerySecureToken(&second), S_OK);
  EXPECT_NE(second, token);
  EXPECT_EQ(token->IsNobody(), S_OK);
  token->Release();
  second->Release();
}

TEST(Session, Faces) {
  Made s;
  void* out = nullptr;
  ASSERT_EQ(s.domain()->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IKovraSession*>(s.session()));
  static_cast<IKovraSession*>(out)->Release();
  ASSERT_EQ(s.face->QueryInterface(IID_IDOMAINSESSION, &out), S_OK);
  EXPECT_EQ(out, static_cast<IDomainSession*>(s.session()));
  static_cast<IDomainSession*>(out)->Release();
  EXPECT_EQ(s.face->QueryInterface(IID_IACCESSTOKEN, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(s.face->AddRef(), 2u);
  EXPECT_EQ(s.domain()->Release(), 1u);
  EXPECT_TRUE(s.session()->isKovraFace(s.face));
}

class Callback final : public oru::ISessionChangeCallback {
 public:
  uint32_t addRef() override { return ++refs; }
  uint32_t release() override { return --refs; }
  uint32_t refs = 1;
};

class HostDomainSession final : public IDomainSession {
 public:
  int32_t QueryInterface(_GUID const&, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  int32_t login(char16_t const*, char16_t const*, Guid const&) override { return S_OK; }
  int32_t authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const&) override { return S_OK; }
  int32_t nobodyLogin() override { return S_OK; }
  qx::kel::SmartPtr<qx::security::ICredentials> queryCredentials() override { return {}; }
  qx::kel::SmartPtr<IThinAuthToken> queryAccessToken() override { return {}; }
};

TEST(Session, Callbacks) {
  Callback callback;
  qx::kel::SmartPtr<oru::ISessionChangeCallback> held(&callback);
  {
    Made s;
    EXPECT_EQ(oru_RegisterForDomainSessionCallbacks(*s.domain(), held), S_OK);
    EXPECT_EQ(oru_RegisterForDomainSessionCallbacks(*s.domain(), held), S_OK);
    EXPECT_EQ(callback.refs, 4u);
    EXPECT_EQ(oru_UnregisterDomainSessionCallbacks(*s.domain(), held), S_OK);
    EXPECT_EQ(callback.refs, 3u);
    EXPECT_EQ(oru_UnregisterDomainSessionCallbacks(*s.domain(), held), S_OK);
    EXPECT_EQ(oru_UnregisterDomainSessionCallbacks(*s.domain(), held), qx::kel::KV_E_NOT_FOUND);
    EXPECT_EQ(oru_RegisterForDomainSessionCallbacks(*s.domain(), {}), E_INVALIDARG);
    EXPECT_EQ(oru_RegisterForDomainSessionCallbacks(*s.domain(), held), S_OK);
  }
  EXPECT_EQ(callback.refs, 2u) << "a destroyed session gives its callbacks back";
  HostDomainSession foreign;
  EXPECT_EQ(oru_RegisterForDomainSessionCallbacks(foreign, held), E_INVALIDARG);
  EXPECT_EQ(oru_UnregisterDomainSessionCallbacks(foreign, held), E_INVALIDARG);
}

class TestSocket final : public KovraSocket {
 public:
  TestSocket() : KovraSocket(0, false) {}
  qx::kel::StringBase<char16_t, char, char16_t> Service() override { return {}; }
  uint32_t locks() {
    uint32_t const n = Lock();
    Unlock();
    return n - 1;
  }
};

TEST(Session, SocketsAndOwner) {
  auto* socket = new TestSocket();
  {
    Made s;
    EXPECT_EQ(Listed(), std::vector<oru::Session*>{s.session()});
    s.session()->addSocket(socket);
    s.session()->addSocket(socket);
    EXPECT_EQ(socket->locks(), 3u);
    s.session()->removeSocket(socket);
    EXPECT_EQ(socket->locks(), 2u);
    s.session()->removeSocket(socket);
    s.session()->removeSocket(socket);
    EXPECT_EQ(socket->locks(), 1u);
  }
  EXPECT_TRUE(Listed().empty());
  socket->Release();
}

Bytes Token(oru::Session* s, uint16_t& n) {
  qx::kel::AutoBuffer b;
  n = s->serializeKovraToken(b);
  return Bytes(b.data(), b.data() + b.size());
}

Bytes Logon(oru::Session* s, int32_t& written) {
  qx::kel::AutoBuffer b;
  written = s->serializeDomainCredentials(b);
  return Bytes(b.data(), b.data() + b.size());
}

TEST(Session, IdentityBytesOfConnectRequests) {
  uint16_t n = 9;
  int32_t written = 9;
  {
    Made s;  // no family yet: nothing
    EXPECT_TRUE(Token(s.session(), n).empty());
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(Logon(s.session(), written).empty());
    EXPECT_EQ(written, 0);
    s.face->NobodyLogon();
    EXPECT_EQ(Token(s.session(), n), k_NOBODY);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(Logon(s.session(), written).empty());
  }
  ScopedFakeDomain domain;
  Guid const alice(u"{A11CE000-0000-4000-8000-000000000001}");
  domain->AddUser(u"alice", u"secret", alice);
  Made s;
  ASSERT_EQ(s.domain()->login(u"alice", u"secret", Guid()), S_OK);
  Bytes const proof = domain->lastProof();
  Bytes expected = {0x01, 0x00};
  expected.insert(expected.end(), k_NOBODY.begin(), k_NOBODY.end());
  expected.insert(expected.end(), {0x00, 0x01, static_cast<uint8_t>(proof.size()), 0x00});
  expected.insert(expected.end(), proof.begin(), proof.end());
  EXPECT_EQ(Logon(s.session(), written), expected);
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(Token(s.session(), n).empty());
  EXPECT_EQ(n, 0);
}

// The own logon's token block, with and without its count.
TEST(OwnLogon, TokenBlock) {
  struct Case {
    bool nobody;
    bool withCount;
    uint16_t n;
    Bytes bytes;
  };
  Bytes counted = {0x01, 0x00};
  counted.insert(counted.end(), k_NOBODY.begin(), k_NOBODY.end());
  Case const cases[] = {
      {false, false, 0, {}},
      {false, true, 0, {0x00, 0x00}},
      {true, false, 1, k_NOBODY},
      {true, true, 1, counted},
  };
  for (Case const& c : cases) {
    oru::KovraSession own;
    if (c.nobody) own.NobodyLogon();
    qx::kel::AutoBuffer b;
    EXPECT_EQ(own.serializeToken(b, c.withCount), c.n);
    EXPECT_EQ(Bytes(b.data(), b.data() + b.size()), c.bytes);
  }
}

}  // namespace
