// Who sees what of the peer's identity: the accepting side's reading of token blocks and logon
// blocks, for a plain receiver and for an IKovraSocketReceiver2, with and without a domain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/Exception.h"
#include "sessions/SecurityIds.h"
#include "sessions/UserCallbackAssist.h"
#include "support/fake_domain.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qx::kel::Guid;

// Guid wire forms, written out byte by byte.
Bytes const k_WIZARD = {0xE2, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11,
                        0xBC, 0xE2, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE};
Bytes const k_NOBODY = {0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11,
                        0xBC, 0xE2, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE};
Bytes const k_GROUP = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
Guid const k_ALICE(u"{A11CE000-0000-4000-8000-000000000001}");

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (Bytes const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a receiver was handed.
struct Seen {
  char kind;  // 'a' OnAccessTokenChange, 'd' OnAccessTokenChange2
  Guid user;
  uint16_t groups;
  bool operator==(Seen const&) const = default;
};

void PrintTo(Seen const& s, std::ostream* os) {
  *os << s.kind << ' ' << std::hex << s.user.Data1 << std::dec << " groups " << s.groups;
}

class Receiver final : public IKovraSocketReceiver2 {
 public:
  explicit Receiver(bool extended) : extended_(extended) {}
  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IKOVRASOCKETRECEIVER || (extended_ && iid == IID_IKOVRASOCKETRECEIVER2)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override { return --refs_; }
  void Receive(qx::kel::AutoBuffer&) override {}
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const* token) override {
    seen.push_back({'a', *token->GetUserID(), token->NumOfGroups()});
  }
  void OnAccessTokenChange2(IThinAuthToken* token) override { seen.push_back({'d', TokenUser(token), 0}); }

  std::vector<Seen> seen;
  uint32_t refs_ = 1;

 private:
  bool extended_;
};

class TestSocket final : public KovraSocket {
 public:
  TestSocket() : KovraSocket(0, false) {}
  qx::kel::StringBase<char16_t, char, char16_t> Service() override { return {}; }
};

// A connected socket with its receiver, as the accepting side hands it over.
struct Opened {
  explicit Opened(Receiver& receiver) : socket(new TestSocket()) {
    socket->setReceiver(&receiver);
    socket->SetStatus(KOVRA_STATE_CONNECTED, 0);
  }
  ~Opened() { socket->Release(); }
  TestSocket* socket;
};

// The 15 bytes in front of the identity: type, flags, attempt, socket id, stream id, new flag, N.
Bytes Header(uint8_t flags, uint16_t n) {
  return {0x01, flags, 0x07, 0x00, 1, 0, 0, 0, 2, 0, 0, 0, 1, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}

// Credentials as the layer writes them: format 1, 16-bit length, the proof.
Bytes Credentials(Bytes const& proof) {
  return Cat({{0x01, static_cast<uint8_t>(proof.size()), static_cast<uint8_t>(proof.size() >> 8)}, proof});
}

enum class Via { Request, Urgent };

struct Case {
  char const* name;
  Via via;
  bool logonData;                    // flag 0x80 of the request
  bool domain;                       // a domain is installed
  std::function<Bytes(FakeDomain*)> identity;  // token entries, or the logon data behind the parsed part
  uint16_t n;                        // header count
  std::vector<Seen> plain;
  std::vector<Seen> extended;
  bool malformed = false;
};

Seen const k_SeenNobody{'a', ID_NOBODY, 0};
Seen const k_SeenAnonymous{'d', FakeDomain::k_ANONYMOUS, 0};
Seen const k_SeenAlice{'d', k_ALICE, 0};

Bytes AliceProof(FakeDomain* domain) {
  std::vector<uint8_t> proof;
  IThinAuthToken* token = nullptr;
  if (domain->logon(Guid(), u"alice", u"secret", proof, token) == S_OK) token->release();
  return proof;
}

Bytes LogonBlock(Bytes const& user, Bytes const& tail) { return Cat({{0x01, 0x00}, {0x01, 0x00}, user, tail}); }

std::vector<Case> const k_CASES = {
    {"TokenBlockClaimingWizard", Via::Request, false, true, [](FakeDomain*) { return k_WIZARD; }, 1,
     {k_SeenNobody}, {k_SeenAnonymous}},
    {"TokenBlockWithGroup", Via::Request, false, true, [](FakeDomain*) { return Cat({k_WIZARD, k_GROUP}); }, 2,
     {k_SeenNobody}, {k_SeenAnonymous}},
    {"NoToken", Via::Request, false, true, [](FakeDomain*) { return Bytes{}; }, 0, {}, {k_SeenAnonymous}},
    {"TokenBlockWithoutDomain", Via::Request, false, false, [](FakeDomain*) { return k_WIZARD; }, 1,
     {k_SeenNobody}, {k_SeenNobody}},
    {"LogonWordClear", Via::Request, true, true,
     [](FakeDomain* d) { return Cat({{0x00, 0x00, 0x01, 0x00}, k_WIZARD, {0x00}, Credentials(AliceProof(d))}); }, 0,
     {}, {}},
    {"LogonBlockWithoutCredentials", Via::Request, true, true, [](FakeDomain*) { return LogonBlock(k_WIZARD, {}); },
     0, {k_SeenNobody}, {k_SeenAnonymous}},
    {"LogonBlockWithCheckedCredentials", Via::Request, true, true,
     [](FakeDomain* d) { return LogonBlock(k_NOBODY, Cat({{0x00}, Credentials(AliceProof(d))})); }, 0,
     {k_SeenNobody}, {k_SeenAlice}},
    {"LogonBlockWithForgedCredentials", Via::Request, true, true,
     [](FakeDomain*) { return LogonBlock(k_WIZARD, Cat({{0x00}, Credentials(k_GROUP)})); }, 0, {}, {}},
    {"LogonBlockWithAnonymousCredentials", Via::Request, true, true,
     [](FakeDomain*) { return LogonBlock(k_NOBODY, {0x00, 0x01, 0x00, 0x00}); }, 0, {k_SeenNobody},
     {k_SeenAnonymous}},
    {"CredentialsWithoutDomain", Via::Request, true, false,
     [](FakeDomain*) { return LogonBlock(k_NOBODY, Cat({{0x00}, Credentials(k_GROUP)})); }, 0, {}, {}},
    {"UrgentWithCheckedCredentials", Via::Urgent, true, true,
     [](FakeDomain* d) { return Cat({{0x01, 0x00}, k_NOBODY, {0x00}, Credentials(AliceProof(d))}); }, 0,
     {k_SeenNobody}, {k_SeenAlice}},
    {"UrgentClaimingWizard", Via::Urgent, true, true,
     [](FakeDomain*) { return Cat({{0x02, 0x00}, k_WIZARD, k_GROUP}); }, 0, {k_SeenNobody}, {k_SeenAnonymous}},
    // Data that cannot be read: nothing is delivered and the reader raises.
    {"LogonWordCut", Via::Request, true, true, [](FakeDomain*) { return Bytes{0x01}; }, 0, {}, {}, true},
    {"LogonCountZero", Via::Request, true, true, [](FakeDomain*) { return Bytes{0x01, 0x00, 0x00, 0x00}; }, 0, {},
     {}, true},
    {"LogonBlockShort", Via::Request, true, true,
     [](FakeDomain*) { return Cat({{0x01, 0x00, 0x01, 0x00}, Bytes(k_NOBODY.begin(), k_NOBODY.begin() + 10)}); }, 0,
     {}, {}, true},
    {"LogonEndsAfterMarker", Via::Request, true, true, [](FakeDomain*) { return LogonBlock(k_NOBODY, {0x00}); }, 0,
     {}, {}, true},
    {"CredentialsBadFormat", Via::Request, true, true,
     [](FakeDomain*) { return LogonBlock(k_NOBODY, {0x00, 0x02, 0x00, 0x00}); }, 0, {}, {}, true},
    {"CredentialsPastEnd", Via::Request, true, true,
     [](FakeDomain*) { return LogonBlock(k_NOBODY, {0x00, 0x01, 0x09, 0x00, 0xAA}); }, 0, {}, {}, true},
    {"UrgentEmpty", Via::Urgent, true, true, [](FakeDomain*) { return Bytes{}; }, 0, {}, {}, true},
    {"UrgentCountZero", Via::Urgent, true, true, [](FakeDomain*) { return Bytes{0x00, 0x00}; }, 0, {}, {}, true},
};

class WhoSeesWhat : public ::testing::TestWithParam<Case> {};

TEST_P(WhoSeesWhat, Receiver) {
  Case const& c = GetParam();
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "IKovraSocketReceiver2" : "plain receiver");
    auto domain = std::make_unique<ScopedFakeDomain>();
    (*domain)->AddUser(u"alice", u"secret", k_ALICE);
    Bytes const identity = c.identity(&**domain);
    if (!c.domain) domain.reset();

    oru::UserCallbackAssist assist;
    Receiver receiver(extended);
    bool raised = false;
    {
      Opened opened(receiver);
      try {
        if (c.via == Via::Urgent) {
          oru::UserCallbackAssist::DeliverFromLogonMessage(&assist, *opened.socket, identity.data(),
                                                           static_cast<uint32_t>(identity.size()));
        } else {
          Bytes const packet = Cat({Header(c.logonData ? 0xC0 : 0x40, c.n), identity});
          uint32_t const parsedEnd = c.logonData ? 15 : static_cast<uint32_t>(packet.size());
          oru::UserCallbackAssist::DeliverFromRequest(&assist, *opened.socket, packet.data(), parsedEnd,
                                                      static_cast<uint32_t>(packet.size()), c.logonData);
        }
      } catch (qx::kel::exception::DeserializationError const&) {
        raised = true;
      }
    }
    EXPECT_EQ(raised, c.malformed);
    EXPECT_EQ(receiver.seen, extended ? c.extended : c.plain);
    EXPECT_EQ(receiver.refs_, 1u) << "the module keeps no reference to the receiver";
  }
  EXPECT_EQ(FakeToken::Live(), 0) << "every domain token is released";
}

INSTANTIATE_TEST_SUITE_P(Identity, WhoSeesWhat, ::testing::ValuesIn(k_CASES),
                         [](auto const& info) { return std::string(info.param.name); });

// Without an assist (the socket's stream no longer leads to an ads manager) nothing vouches for
// anyone: a claimed token still reaches the receiver only as "(nobody)".
TEST(UserCallbackAssist, WithoutAssistClaimsBecomeNobody) {
  for (bool extended : {false, true}) {
    Receiver receiver(extended);
    {
      Opened opened(receiver);
      Bytes const packet = Cat({Header(0x40, 1), k_WIZARD});
      oru::UserCallbackAssist::DeliverFromRequest(nullptr, *opened.socket, packet.data(),
                                                  static_cast<uint32_t>(packet.size()),
                                                  static_cast<uint32_t>(packet.size()), false);
      Bytes const block = Cat({{0x01, 0x00}, k_NOBODY, {0x00}, Credentials(k_GROUP)});
      oru::UserCallbackAssist::DeliverFromLogonMessage(nullptr, *opened.socket, block.data(),
                                                       static_cast<uint32_t>(block.size()));
    }
    EXPECT_EQ(receiver.seen, std::vector<Seen>{k_SeenNobody});
  }
}

// A receiver of a socket that is not connected hears nothing, whatever is vouched for.
TEST(UserCallbackAssist, SocketNotConnectedHearsNothing) {
  ScopedFakeDomain domain;
  domain->AddUser(u"alice", u"secret", k_ALICE);
  oru::UserCallbackAssist assist;
  Receiver receiver(true);
  auto* socket = new TestSocket();
  socket->setReceiver(&receiver);
  Bytes const block = Cat({{0x01, 0x00}, k_NOBODY, {0x00}, Credentials(AliceProof(&*domain))});
  oru::UserCallbackAssist::DeliverFromLogonMessage(&assist, *socket, block.data(), static_cast<uint32_t>(block.size()));
  socket->Release();
  EXPECT_TRUE(receiver.seen.empty());
  EXPECT_EQ(FakeToken::Live(), 0);
}

}  // namespace
