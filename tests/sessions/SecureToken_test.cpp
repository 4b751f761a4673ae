#include "sessions/SecureToken.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/DllAlloc.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/CurrentSystemTime.h"
#include "sessions/AccessToken.h"
#include "sessions/SecurityIds.h"

namespace {

using Hash = std::array<unsigned char, 16>;

// Takes over a counted string handed out by a token.
std::u16string take(char16_t* counted) {
  std::u16string s(counted);
  qx::kel::DllFree(reinterpret_cast<unsigned char*>(counted) - 4);
  return s;
}

// Owns one reference.
template <class T>
struct Ref {
  explicit Ref(T* p) : t(p) {}
  ~Ref() { t->Release(); }
  T* operator->() const { return t; }
  T* t;
};

ISecureToken2* nobody() {
  ISecureToken2* t = nullptr;
  EXPECT_EQ(NewNobodySecureToken(&t), 1);
  return t;
}

SecureToken* makeToken(char16_t const* user, char16_t const* password, uint16_t scheme, double passDate = 0,
                       double lifetime = 0) {
  SecureToken::Fields f;
  f.userName = user;
  f.password = password;
  f.domain = u"Plant";
  f.hashScheme = scheme;
  f.passDate = passDate;
  f.passLifetime = lifetime;
  IAccessToken* access = NewAccessToken();
  auto* t = new SecureToken(f, access);
  access->Release();
  return t;
}

timespec g_now{};
int fakeClock(clockid_t, timespec* ts) {
  *ts = g_now;
  return 0;
}

TEST(SecureToken, NobodyAnswers) {
  Ref<ISecureToken2> t(nobody());
  EXPECT_EQ(t->IsNobody(), S_OK);
  EXPECT_EQ(t->IsAdmin(), E_FAIL);
  EXPECT_EQ(t->HasPassword(), E_FAIL);
  EXPECT_EQ(t->PasswordExpired(), 0);
  EXPECT_EQ(t->SetIdleTime(5), E_NOTIMPL);

  unsigned int level = 99, idle = 99;
  EXPECT_EQ(t->SecurityLevel(level), S_OK);
  EXPECT_EQ(t->GetIdleTime(&idle), S_OK);
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(idle, 0u);

  char16_t* text = nullptr;
  ASSERT_EQ(t->GetUserName(&text), S_OK);
  EXPECT_EQ(take(text), u"(nobody)");
  ASSERT_EQ(t->GetPassword(&text), S_OK);
  EXPECT_EQ(take(text), u"");
  ASSERT_EQ(t->GetDomain(&text), S_OK);
  EXPECT_EQ(take(text), u"Local");

  qx::kel::Guid id(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(t->GetUserID(id), S_OK);
  EXPECT_EQ(id, ID_NOBODY);

  IAccessToken* access = nullptr;
  EXPECT_EQ(t->GetAccessToken(access), 1);
  EXPECT_EQ(*access->GetUserID(), ID_NOBODY);
  EXPECT_EQ(access->NumOfGroups(), 0u);
  qx::kel::AutoBuffer block;
  EXPECT_EQ(AppendTokenBlock(*access, block, true), 1u);
  EXPECT_EQ(std::vector<uint8_t>(block.data(), block.data() + block.size()),
            (std::vector<uint8_t>{0x01, 0x00, 0xE1, 0x4C, 0x31, 0xBF, 0x3F, 0x45, 0xD3, 0x11, 0xBC, 0xE2,
                                  0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}));
  EXPECT_EQ(access->Release(), 1u);  // the token keeps its own reference

  // Scheme 2 hash of ("(nobody)", "") in the first 8 bytes, zeros after.
  uint32_t length = 0;
  EXPECT_EQ(t->GetUserHash2(nullptr, &length), S_OK);
  EXPECT_EQ(length, 16u);
  Hash hash{};
  EXPECT_EQ(t->GetUserHash2(hash.data(), &length), S_OK);
  EXPECT_EQ(hash, (Hash{0x0E, 0x01, 0xBA, 0x4A, 0x89, 0xAE, 0x7C, 0x4C}));
  Hash shortHash{};
  unsigned char* p = shortHash.data();
  EXPECT_EQ(t->GetUserHash(p), S_OK);
  EXPECT_EQ(shortHash, hash);
}

TEST(SecureToken, UserHash2CopiesAtMostSixteenBytes) {
  Ref<ISecureToken2> t(nobody());
  struct Case {
    uint32_t length;
    uint32_t copied;
  };
  for (Case c : {Case{4, 4}, Case{16, 16}, Case{20, 16}, Case{0, 0}}) {
    std::array<unsigned char, 24> buf;
    buf.fill(0xEE);
    uint32_t length = c.length;
    EXPECT_EQ(t->GetUserHash2(buf.data(), &length), S_OK);
    EXPECT_EQ(length, c.length);
    for (uint32_t i = 0; i < buf.size(); ++i) {
      unsigned char const stored = i < 8 ? Hash{0x0E, 0x01, 0xBA, 0x4A, 0x89, 0xAE, 0x7C, 0x4C}[i] : 0;
      EXPECT_EQ(buf[i], i < c.copied ? stored : 0xEE) << c.length << " byte " << i;
    }
  }
  EXPECT_EQ(t->GetUserHash2(nullptr, nullptr), E_INVALIDARG);
}

TEST(SecureToken, QueryInterfaceAndNullArguments) {
  Ref<ISecureToken2> t(nobody());
  struct Case {
    _GUID iid;
    int32_t rc;
  };
  for (Case const& c : {Case{IID_IUnknown, S_OK}, Case{IID_ISECURETOKEN, S_OK}, Case{IID_ISECURETOKEN2, S_OK},
                        Case{IID_IACCESSTOKEN, E_NOINTERFACE}}) {
    int sentinel = 0;
    void* out = &sentinel;
    EXPECT_EQ(t->QueryInterface(c.iid, &out), c.rc);
    EXPECT_EQ(out, c.rc == S_OK ? static_cast<void*>(t.t) : nullptr);
    if (out != nullptr) {
      EXPECT_EQ(static_cast<ISecureToken2*>(out)->Release(), 1u);
    }
  }
  EXPECT_EQ(t->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(t->GetUserName(nullptr), E_INVALIDARG);
  EXPECT_EQ(t->GetPassword(nullptr), E_INVALIDARG);
  EXPECT_EQ(t->GetIdleTime(nullptr), E_INVALIDARG);
  EXPECT_EQ(NewNobodySecureToken(nullptr), E_INVALIDARG);
}

TEST(SecureToken, NobodyIgnoresTheCaseOfLettersOnly) {
  struct Case {
    char16_t const* user;
    int32_t rc;
  };
  for (Case c : {Case{u"(NOBODY)", S_OK}, Case{u"(NoBoDy)", S_OK}, Case{u"nobody", E_FAIL},
                 Case{u"(nobody) ", E_FAIL}, Case{u"admin", E_FAIL}}) {
    Ref<SecureToken> t(makeToken(c.user, u"", 2));
    EXPECT_EQ(t->IsNobody(), c.rc) << std::u16string(c.user).size();
  }
}

TEST(SecureToken, HasPasswordComparesWithTheEmptyPasswordsHash) {
  struct Case {
    uint16_t scheme;
    char16_t const* password;
    int32_t rc;
  };
  for (Case c : {Case{2, u"", E_FAIL}, Case{2, u"secret", S_OK}, Case{3, u"", E_FAIL},
                 Case{3, u"secret", S_OK}, Case{0, u"", E_FAIL}, Case{0, u"secret", S_OK}}) {
    Ref<SecureToken> t(makeToken(u"admin", c.password, c.scheme));
    EXPECT_EQ(t->HasPassword(), c.rc) << c.scheme << " " << std::u16string(c.password).size();
  }
  Ref<SecureToken> t(makeToken(u"admin", u"secret", 2));
  Hash hash{};
  uint32_t length = 16;
  t->GetUserHash2(hash.data(), &length);
  EXPECT_EQ(hash, (Hash{0x08, 0xC9, 0x35, 0x88, 0x0E, 0xC8, 0x30, 0x72}));
}

class SecureTokenClock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = timespec{946728000, 0};  // 2000-01-01 12:00 UTC, day 36526.5
    qx::kel::osdep::seam::SetRealtimeReader(&fakeClock);
  }
  void TearDown() override { qx::kel::osdep::seam::SetRealtimeReader(nullptr); }
};

TEST_F(SecureTokenClock, PasswordExpiresOnlyAfterDatePlusLifetime) {
  struct Case {
    double date;
    double lifetime;
    int32_t expired;
  };
  for (Case c : {Case{0, 0, 0}, Case{1000, 0, 0}, Case{36526.0, 0.5, 0}, Case{36526.0, 0.25, 1},
                 Case{36526.5, 1, 0}, Case{1000, 30, 1}}) {
    Ref<SecureToken> t(makeToken(u"admin", u"secret", 2, c.date, c.lifetime));
    EXPECT_EQ(t->PasswordExpired(), c.expired) << c.date << " + " << c.lifetime;
  }
}

TEST_F(SecureTokenClock, SetPassDateTakesTodaysDate) {
  Ref<SecureToken> t(makeToken(u"admin", u"secret", 2, 1000, 1));
  EXPECT_EQ(t->PasswordExpired(), 1);
  EXPECT_EQ(t->SetPassDate(), S_OK);
  EXPECT_EQ(t->PasswordExpired(), 0);
  g_now.tv_sec += 86400;
  EXPECT_EQ(t->PasswordExpired(), 0);
  g_now.tv_sec += 1;
  EXPECT_EQ(t->PasswordExpired(), 1);
}

TEST(SecureToken, NeedsAnAccessToken) {
  SecureToken::Fields f;
  f.password = u"secret";
  EXPECT_THROW(new SecureToken(f, nullptr), qx::kel::exception::InvalidArgument);
}

}  // namespace
