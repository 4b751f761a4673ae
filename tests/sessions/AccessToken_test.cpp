#include "sessions/AccessToken.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "sessions/SecurityIds.h"

namespace {

using qx::kel::Guid;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(qx::kel::AutoBuffer const& b) { return Bytes(b.data(), b.data() + b.size()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (Bytes const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns one reference.
struct Token {
  explicit Token(IAccessToken* p) : t(p) {}
  ~Token() { t->Release(); }
  IAccessToken* operator->() const { return t; }
  IAccessToken* t;
};

// Wire forms written out by hand: Data1, Data2, Data3 little-endian, then the Data4 bytes.
Bytes const kUserWire = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                         0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
Bytes const kB = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes const kD = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0, 0, 0, 0, 0, 0, 0};
Bytes const kC = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
Bytes const kF = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes const kE = {0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes const kA = {0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

Guid const kUser(0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);
Guid const gA(0x100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
Guid const gB(0x1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
Guid const gC(0x1, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0);
Guid const gD(0x1, 0, 0, 0x7F, 0, 0, 0, 0, 0, 0, 0);
Guid const gE(0x1, 0x100, 0, 0, 0, 0, 0, 0, 0, 0, 0);
Guid const gF(0x1, 0x1, 0, 0, 0, 0, 0, 0, 0, 0, 0);

// Text forms as published; values as their fields.
TEST(AccessToken, WellKnownIdentifiers) {
  struct Case {
    char const* name;
    _GUID value;
    char16_t const* text;
  };
  auto plain = [](Guid const& g) {
    return _GUID{
        g.Data1,
        g.Data2,
        g.Data3,
        {g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]}};
  };
  Case const cases[] = {
      {"EMPTY_SECID", plain(EMPTY_SECID), u"{00000000-0000-0000-0000-000000000000}"},
      {"ID_EVERYONE", plain(ID_EVERYONE), u"{001AEE60-84B6-11d2-BB4D-0000C0E58BBE}"},
      {"ID_NOBODY", plain(ID_NOBODY), u"{BF314CE1-453F-11d3-BCE2-0000C0E58BBE}"},
      {"ID_WIZARD", plain(ID_WIZARD), u"{BF314CE2-453F-11d3-BCE2-0000C0E58BBE}"},
      {"IID_IACCESSTOKEN", IID_IACCESSTOKEN, u"{B477E151-0E08-11D3-BCD5-0000C0E58BBE}"},
      {"IID_ISECURETOKEN", IID_ISECURETOKEN, u"{EE6D5F02-9796-11D2-BB51-0000C0E58BBE}"},
      {"IID_ISECURETOKEN2", IID_ISECURETOKEN2, u"{EED4CF20-F3E7-11D3-A31A-00600899EA63}"},
  };
  for (Case const& c : cases) EXPECT_TRUE(c.value == plain(Guid(c.text))) << c.name;
  EXPECT_TRUE(plain(ID_NOBODY) ==
              (_GUID{0xBF314CE1, 0x453F, 0x11D3, {0xBC, 0xE2, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}}));
}

TEST(AccessToken, NewTokenIsTheEmptyUserWithoutGroups) {
  Token t(NewAccessToken());
  EXPECT_EQ(*t->GetUserID(), EMPTY_SECID);
  EXPECT_EQ(t->NumOfGroups(), 0u);
  qx::kel::AutoBuffer b;
  t->Serialize(b);
  EXPECT_EQ(bytesOf(b), Bytes(16, 0));
}

// Groups order by Data1, Data2, Data3 as numbers, then the Data4 bytes unsigned; never by the
// bytes of the structure (0x100 would come before 0x1, and 0x80 before 0x7F as signed bytes).
TEST(AccessToken, GroupsSerialiseInFieldOrderWithoutDuplicates) {
  Token t(NewAccessToken());
  t->SetUser(&kUser);
  for (Guid const* g : {&gA, &gB, &gC, &gD, &gE, &gF, &gB, &gA}) t->AddGroup(g);
  ASSERT_EQ(t->NumOfGroups(), 6u);

  Bytes const ids = cat({kUserWire, kB, kD, kC, kF, kE, kA});
  qx::kel::AutoBuffer b;
  t->Serialize(b);
  EXPECT_EQ(bytesOf(b), ids);

  qx::kel::AutoBuffer framed;
  framed.append("\xAA", 1);
  EXPECT_EQ(AppendTokenBlock(*t.t, framed, true), 7u);
  EXPECT_EQ(bytesOf(framed), cat({{0xAA, 0x07, 0x00}, ids}));
  qx::kel::AutoBuffer bare;
  EXPECT_EQ(AppendTokenBlock(*t.t, bare, false), 7u);
  EXPECT_EQ(bytesOf(bare), ids);

  Guid const* const expected[] = {&gB, &gD, &gC, &gF, &gE, &gA};
  for (uint16_t i = 0; i < 6; ++i) {
    Guid const* g = nullptr;
    ASSERT_TRUE(t->EnumGroups(i, g));
    EXPECT_EQ(*g, *expected[i]) << i;
  }
  Guid const* untouched = &kUser;
  EXPECT_FALSE(t->EnumGroups(6, untouched));
  EXPECT_EQ(untouched, &kUser);
}

TEST(AccessToken, CopyIsIndependentWithItsOwnReference) {
  Token t(NewAccessToken());
  t->SetUser(&kUser);
  t->AddGroup(&gB);
  IAccessToken* c = t->Copy();
  c->AddGroup(&gA);
  EXPECT_EQ(*c->GetUserID(), kUser);
  EXPECT_EQ(c->NumOfGroups(), 2u);
  EXPECT_EQ(t->NumOfGroups(), 1u);
  EXPECT_EQ(c->Release(), 0u);
}

TEST(AccessToken, QueryInterface) {
  Token t(NewAccessToken());
  struct Case {
    _GUID iid;
    int32_t rc;
  };
  for (Case const& c :
       {Case{IID_IUnknown, S_OK}, Case{IID_IACCESSTOKEN, S_OK}, Case{IID_ISECURETOKEN, E_NOINTERFACE}}) {
    int sentinel = 0;
    void* out = &sentinel;
    EXPECT_EQ(t->QueryInterface(c.iid, &out), c.rc);
    if (c.rc == S_OK) {
      EXPECT_EQ(out, t.t);
      static_cast<IAccessToken*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(t->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);
  EXPECT_EQ(t->AddRef(), 2u);
  EXPECT_EQ(t->Release(), 1u);
}

TEST(AccessToken, ReadTokenBlockStaysWithinTheBytesGiven) {
  struct Case {
    char const* what;
    Bytes block;
    bool ok;
    uint16_t groups;
    size_t consumed;
  };
  Case const cases[] = {
      {"N=1: user only", cat({{0x01, 0x00}, kUserWire}), true, 0, 18},
      {"N=1, bytes after the block stay", cat({{0x01, 0x00}, kUserWire, {0xEE, 0xEE}}), true, 0, 18},
      {"N=2 in 34 bytes", cat({{0x02, 0x00}, kUserWire, kA}), true, 1, 34},
      {"N=3 with a repeated group", cat({{0x03, 0x00}, kUserWire, kA, kA}), true, 1, 50},
      {"N=3 in 34 bytes", cat({{0x03, 0x00}, kUserWire, kA}), false, 0, 0},
      {"N=1 with 15 bytes of user", cat({{0x01, 0x00}, Bytes(15, 0x11)}), false, 0, 0},
      {"half a count", {0x01}, false, 0, 0},
      {"nothing", {}, false, 0, 0},
      {"N=0 (no token; 65535 groups in 16 bits)", cat({{0x00, 0x00}, kUserWire}), false, 0, 0},
      {"N=65535 in a short block", cat({{0xFF, 0xFF}, kUserWire, kA}), false, 0, 0},
  };
  for (Case const& c : cases) {
    uint8_t const* const begin = c.block.data();
    uint8_t const* cursor = begin;
    if (c.ok) {
      Token t(ReadTokenBlock(cursor, begin + c.block.size()));
      EXPECT_EQ(*t->GetUserID(), kUser) << c.what;
      EXPECT_EQ(t->NumOfGroups(), c.groups) << c.what;
      EXPECT_EQ(static_cast<size_t>(cursor - begin), c.consumed) << c.what;
    } else {
      try {
        ReadTokenBlock(cursor, begin + c.block.size())->Release();
        ADD_FAILURE() << c.what << " was read";
      } catch (qx::kel::exception::DeserializationError const& e) {
        EXPECT_EQ(e.getErrorCode(), qx::kel::QX_E_DESERIALIZATION) << c.what;
      }
      EXPECT_EQ(cursor, begin) << c.what;
    }
  }
}

TEST(AccessToken, BlockCountNeverCut) {
  Token t(NewAccessToken());
  for (uint32_t i = 0; i < 65534; ++i) {
    Guid const g(i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    t->AddGroup(&g);
  }
  EXPECT_EQ(TokenBlockCount(*t.t), 65535u);

  Guid const g65535(65534, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  t->AddGroup(&g65535);
  EXPECT_EQ(t->NumOfGroups(), 65535u);
  qx::kel::AutoBuffer b;
  b.append("\x01\x02", 2);
  EXPECT_THROW(TokenBlockCount(*t.t), qx::kel::exception::OutOfRange);
  for (bool withCount : {true, false}) {
    EXPECT_THROW(AppendTokenBlock(*t.t, b, withCount), qx::kel::exception::OutOfRange);
    EXPECT_EQ(bytesOf(b), (Bytes{0x01, 0x02}));
  }

  Guid const g65536(65535, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  t->AddGroup(&g65536);
  try {
    t->NumOfGroups();
    ADD_FAILURE() << "65536 groups counted in 16 bits";
  } catch (qx::kel::exception::OutOfRange const& e) {
    EXPECT_EQ(e.getErrorCode(), qx::kel::QX_E_OUT_OF_RANGE);
    EXPECT_STREQ(e.getFile(), "qx/kel/NumericCast");
    EXPECT_EQ(e.getLine(), 67);
  }
}

}  // namespace
