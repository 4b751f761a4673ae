/*
 * Puts VarData through its setters, getters, conversions, copies and failure paths, treating it as
 * a type word plus value bytes that hold either a scalar or a pointer to a reference-counted
 * payload. Several tests run a table of values through one loop, with the failing row named in the
 * message. Helpers write type and bytes directly to reach states the setters do not produce.
 * Ownership is watched in two ways: a counting payload on the stack shows individual references,
 * and the seam's count of live objects shows whether real payloads were freed.
 */
#include "kovra/kvstatic/vardata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "platform/guts_seam.h"

namespace {

using Fixed = nQXSS100::tFixedPoint128<64u, true>;

// A payload that counts what is done to it; it never deletes itself.
class CountingGuts final : public IVarDataGuts {
 public:
  // Refuses every interface with the standard COM code for an unsupported one, and nulls the out
  // pointer first as COM requires. No reference is added, so the tests' counts come from VarData
  // alone.
  int32_t QueryInterface(const _GUID&, void** out) override {
    *out = nullptr;
    return static_cast<int32_t>(0x80004002u);
  }
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override {
    // Kept apart from count because adds and releases can cancel out there; a surplus release
    // still shows in this total.
    ++releases;
    return --count;
  }
  uint32_t Kind() override { return VAR_ANSI; }
  bool Truth() override { return true; }
  // 6.5 here and 11 below are unrelated to each other and to the tag, so seeing them from AsDouble
  // and Count proves that the call reached the payload.
  double Number() override { return 6.5; }
  uint32_t Count() override { return 11; }
  int32_t Compare(IVarDataGuts*, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  IVarDataGuts* Clone() override { return nullptr; }

  // Starts at one, the reference that withPayload hands over, so the count then equals the number
  // of VarData holders.
  uint32_t count = 1;
  int releases = 0;
};

// Adopts the caller's reference: there is no AddRef, and the returned value's destructor will
// release it. The payload must therefore arrive with one reference to give away and must outlive
// the value.
VarData withPayload(uint32_t type, IVarDataGuts* g) {
  VarData v;
  v.type = type;
  std::memcpy(v.value, &g, sizeof g);
  return v;
}

// Fills just the first sizeof(T) bytes of value. With a payload kind such as VAR_VECTOR the bytes
// are read back as a pointer, so zero must be passed there.
template <class T>
VarData scalar(uint32_t type, T t) {
  VarData v;
  v.type = type;
  std::memcpy(v.value, &t, sizeof t);
  return v;
}

// Someone must already hold a reference. With one holder the count goes 1, 2, 1 and the answer is
// 1.
uint32_t refs(IVarDataGuts* g) {
  g->AddRef();
  return g->Release();
}

TEST(VarData, SettersAndTypedGettersMatchOnlyTheirKind) {
  struct Case {
    VarData v;
    bool isBool, b;
    bool isDouble;
    double d;
  };
  // The lambdas are needed because a setter returns the number or flag rather than the VarData, so
  // a row cannot be built from a setter call directly.
  Case const cases[] = {
      {[] { VarData v; v.SetBool(true); return v; }(), true, true, false, 0},
      {[] { VarData v; v.SetBool(false); return v; }(), true, false, false, 0},
      {[] { VarData v; v.SetDouble(0.5); return v; }(), false, false, true, 0.5},
      {scalar<uint32_t>(0x00010002u, 1), true, true, false, 0},  // high tag bits
      {scalar<double>(0x00040003u, -2.0), false, false, true, -2.0},
      {scalar<uint8_t>(VAR_BOOL, 7), true, true, false, 0},  // any non-zero byte
      {scalar<uint64_t>(VAR_UINT64, 1), false, false, false, 0},
      {VarData(), false, false, false, 0},
  };
  for (auto const& c : cases) {
    bool b = false;
    // No row holds -99, so a getter that writes to its out parameter on a mismatch is caught.
    double d = -99.0;
    EXPECT_EQ(c.v.GetBool(b), c.isBool) << std::hex << c.v.type;
    EXPECT_EQ(c.v.GetDouble(d), c.isDouble) << std::hex << c.v.type;
    if (c.isBool) {
      // Normalised: compares equal to a real bool, and converts to exactly 0 or 1.
      EXPECT_EQ(b, c.b);
      EXPECT_EQ(static_cast<int>(b), c.b ? 1 : 0);
    } else {
      EXPECT_FALSE(b) << "untouched";
    }
    EXPECT_EQ(d, c.isDouble ? c.d : -99.0);
  }
  VarData v;
  EXPECT_TRUE(v.SetBool(true));
  EXPECT_EQ(v.type, VAR_BOOL);
  EXPECT_EQ(v.value[0], 1);
  // The setter answers with the number it was given, not with a success flag.
  EXPECT_EQ(v.SetDouble(0.25), 0.25);
  EXPECT_EQ(v.type, VAR_DOUBLE);
}

TEST(VarData, AsBoolAndAsDoubleByKind) {
  struct Case {
    const char* name;
    VarData v;
    bool b;
    double d;
  };
  VarData yes;
  yes.SetBool(true);
  // Kinds without a value get non-zero bytes to show that those bytes are ignored. Nanoseconds
  // read as days: 43200000000000 / 86400000000000 = 0.5. A word32 of 7 is true yet reads 0.0,
  // while a uint64 of 7 reads 7.0. The largest uint64 rounds up to 2^64 as a double. Raw data is
  // true by its length, even when its one byte is zero, and a cell answers for the value inside
  // it.
  Case const cases[] = {
      {"empty", scalar<uint64_t>(VAR_EMPTY, ~0ull), false, 0.0},
      {"null", scalar<uint64_t>(VAR_NULL, ~0ull), false, 0.0},
      {"novalue8", scalar<uint64_t>(VAR_NOVALUE8, 1), false, 0.0},
      {"novalue11", scalar<uint64_t>(VAR_NOVALUE11, 1), false, 0.0},
      {"bool 1", scalar<uint8_t>(VAR_BOOL, 1), true, 1.0},
      {"bool 0", scalar<uint8_t>(VAR_BOOL, 0), false, 0.0},
      {"double", scalar<double>(VAR_DOUBLE, 0.5), true, 0.5},
      {"double 0", scalar<double>(VAR_DOUBLE, 0.0), false, 0.0},
      {"nanoseconds day", scalar<uint64_t>(VAR_NANOSECONDS, 86400000000000ull), true, 1.0},
      {"nanoseconds 0", scalar<uint64_t>(VAR_NANOSECONDS, 0), false, 0.0},
      {"nanoseconds half day", scalar<uint64_t>(VAR_NANOSECONDS, 43200000000000ull), true, 0.5},
      {"word32 7", scalar<uint64_t>(VAR_WORD32, 7), true, 0.0},
      {"word32 0", scalar<uint64_t>(VAR_WORD32, 0), false, 0.0},
      {"uint64 7", scalar<uint64_t>(VAR_UINT64, 7), true, 7.0},
      {"uint64 0", scalar<uint64_t>(VAR_UINT64, 0), false, 0.0},
      {"uint64 max", scalar<uint64_t>(VAR_UINT64, ~0ull), true, 18446744073709551616.0},
      {"unknown scalar", scalar<uint64_t>(5, 1), false, 0.0},
      {"null ansi", VarData(static_cast<const char*>(nullptr)), false, 0.0},
      {"null vector", scalar<uint64_t>(VAR_VECTOR, 0), false, 0.0},
      {"ansi", VarData("2.5"), true, 2.5},
      {"raw", VarData(static_cast<const void*>("\0"), 1), true, 0.0},
      {"time", VarData(Fixed(1.5)), true, 1.5},
      {"cell", VarData(0, 0, yes), true, 1.0},
      {"dictionary", VarData(VarData::k_DICTIONARY), false, 0.0},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.v.AsBool(), c.b) << c.name;
    // Exact comparison works because each expected number has an exact binary form.
    EXPECT_EQ(c.v.AsDouble(), c.d) << c.name;
  }
  EXPECT_EQ(inline_NanosecsToDays(86400000000000ull), 1.0);
  EXPECT_EQ(inline_NanosecsToDays(0), 0.0);
}

TEST(VarData, CopiesShareThePayloadAndEachLetsGoOnce) {
  // Declared before the values that point to it, so it is destroyed after them.
  CountingGuts g;
  {
    VarData a = withPayload(VAR_ANSI, &g);
    {
      VarData b(a);
      EXPECT_EQ(g.count, 2u);
      EXPECT_EQ(b.GetPayload(), &g);
      VarData c;
      c = b;
      EXPECT_EQ(g.count, 3u);
      VarData& same = c;
      c = same;  // self-assignment keeps the reference
      EXPECT_EQ(g.count, 3u);
      // The move takes over c's reference: the count stays 3, held by a, b and d, and c is left
      // with null so that its destructor releases nothing.
      VarData d(std::move(c));
      EXPECT_EQ(g.count, 3u);
      EXPECT_EQ(c.GetPayload(), nullptr);
    }
    EXPECT_EQ(g.count, 1u);
    EXPECT_EQ(a.Count(), 11u);
    EXPECT_EQ(a.AsDouble(), 6.5);
    a.Clear();
    EXPECT_EQ(g.count, 0u);
    // The three are b, d and the Clear of a. Neither the move nor the self-assignment released
    // anything.
    EXPECT_EQ(g.releases, 3);
    EXPECT_EQ(a.type, VAR_NULL);
    EXPECT_EQ(a.GetPayload(), nullptr);
    a.Clear();
    EXPECT_EQ(g.releases, 3);
  }
  EXPECT_EQ(g.releases, 3);

  // Assignment from another payload releases the old one after taking the new one.
  CountingGuts h;
  // The count fell to zero above, but g still exists on the stack, so setting it to 1 gives x a
  // reference to own.
  g.count = 1;
  VarData x = withPayload(VAR_RAW, &g);
  VarData const y = withPayload(VAR_ANSI, &h);
  x = y;
  EXPECT_EQ(g.count, 0u);
  EXPECT_EQ(h.count, 2u);
  x.SetDouble(1.0);  // a setter clears first
  EXPECT_EQ(h.count, 1u);
  VarData z = y;
  // The copy had raised h to 2; overwriting z drops it to 1, the reference y holds.
  z = VarData();
  EXPECT_EQ(h.count, 1u);
}

TEST(VarData, ConstructorsMakePayloadsOnlyForContents) {
  // A cleared value at 0, 0 gives a cell without a payload. The rows below show that a non-zero
  // coordinate, or text at 0, 0, is enough to get one.
  VarData const cell0(0, 0, [] { VarData v; v.Clear(); return v; }());
  Fixed const t(3);
  struct Case {
    const char* name;
    VarData v;
    uint32_t kind;
    bool payload;
    uint32_t count;
  };
  // The type is set even when there is nothing to store, so a null payload pointer under VAR_ANSI
  // means empty text, not a missing value. A given length cuts the text, as 4 does with "abcdef",
  // and a null pointer counts as empty even with length 3.
  Case const cases[] = {
      {"ansi", VarData("abc"), VAR_ANSI, true, 3},
      {"ansi empty", VarData(""), VAR_ANSI, false, 0},
      {"ansi null", VarData(static_cast<const char*>(nullptr)), VAR_ANSI, false, 0},
      {"ansi count", VarData("abcdef", 4), VAR_ANSI, true, 4},
      {"ansi count 0", VarData("abc", 0), VAR_ANSI, false, 0},
      {"unicode", VarData(u"wide"), VAR_UNICODE, true, 4},
      {"unicode empty", VarData(u""), VAR_UNICODE, false, 0},
      {"unicode count", VarData(u"wide", 2), VAR_UNICODE, true, 2},
      {"unicode null count", VarData(static_cast<const char16_t*>(nullptr), 3), VAR_UNICODE,
       false, 0},
      {"raw", VarData(static_cast<const void*>("xyz"), 3), VAR_RAW, true, 3},
      {"raw none", VarData(static_cast<const void*>("xyz"), 0), VAR_RAW, false, 0},
      {"cell empty", cell0, VAR_CELL, false, 0},
      {"cell", VarData(0, 1, VarData()), VAR_CELL, true, 0},
      {"cell content", VarData(0, 0, VarData("a")), VAR_CELL, true, 0},
      {"dictionary", VarData(VarData::k_DICTIONARY), VAR_DICTIONARY, true, 0},
      {"abstime", VarData(qx::kel::AbsTime(t)), VAR_ABSTIME, true, 0},
      {"timevalue", VarData(t), VAR_TIMEVALUE, true, 0},
      {"given time kind", VarData(t, VAR_ABSTIME), VAR_ABSTIME, true, 0},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.v.type, c.kind) << c.name;
    EXPECT_EQ(c.v.GetPayload() != nullptr, c.payload) << c.name;
    EXPECT_EQ(c.v.Count(), c.count) << c.name;
    if (c.v.GetPayload()) {
      EXPECT_EQ(c.v.GetPayload()->Kind(), c.kind) << c.name;
    }
  }
  // The kind argument takes a time kind such as VAR_ABSTIME; another kind raises instead of
  // mislabelling the payload.
  EXPECT_THROW(VarData(t, VAR_DOUBLE), TypeErrorException);
}

TEST(VarData, TextAndRawAccessorsAnswerTheirKindOnly) {
  VarData const a("hello");
  const char* text = nullptr;
  uint32_t len = 99;
  ASSERT_TRUE(a.GetAnsi(text, len));
  EXPECT_EQ(std::string(text, len), "hello");
  // The temporary is gone before text is read on the next line, so the pointer for empty text must
  // not depend on the value's lifetime.
  ASSERT_TRUE(VarData("").GetAnsi(text, len));
  EXPECT_STREQ(text, "");
  EXPECT_EQ(len, 0u);

  // The cast selects the raw constructor, since a plain char pointer would select the text one.
  // The zero in the middle means the length, not a terminator, must mark the end.
  VarData const r(static_cast<const void*>("\x01\x00\x02"), 3);
  const void* data = nullptr;
  ASSERT_TRUE(r.GetRaw(data, len));
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(std::memcmp(data, "\x01\x00\x02", 3), 0);
  VarData empty;
  empty.SetRaw(nullptr, 0);
  ASSERT_TRUE(empty.GetRaw(data, len));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);

  // Other kinds are a mismatch and leave the out parameters alone.
  text = "keep";
  data = text;
  len = 5;
  EXPECT_FALSE(VarData(u"hello").GetAnsi(text, len));
  EXPECT_FALSE(a.GetRaw(data, len));
  EXPECT_FALSE(r.GetAnsi(text, len));
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(data, static_cast<const void*>(text));
  EXPECT_EQ(len, 5u);
}

TEST(VarData, StringCopiesAndTheirTypeErrors) {
  using Narrow = qx::kel::StringBase<char>;
  using Wide = qx::kel::StringBase<char16_t>;
  // The explicit 7 carries the text past its inner zero: two characters, the zero, then four more.
  VarData const n(Narrow("na\0rrow", 7));
  VarData const w(Wide(u"wide"));
  EXPECT_EQ(n.type, VAR_ANSI);
  EXPECT_EQ(n.Count(), 7u);
  EXPECT_EQ(w.type, VAR_UNICODE);
  EXPECT_EQ(VarData(Narrow()).GetPayload(), nullptr);
  EXPECT_EQ(VarData(Wide()).GetPayload(), nullptr);

  Narrow const nt = n.ToAnsiString();
  EXPECT_EQ(std::string(nt.c_str(), nt.length()), std::string("na\0rrow", 7));
  EXPECT_TRUE(w.ToWideString() == Wide(u"wide"));
  EXPECT_EQ(VarData("").ToAnsiString().length(), 0u);
  EXPECT_EQ(VarData(u"").ToWideString().length(), 0u);

  VarData yes;
  yes.SetBool(true);
  // An empty VarData is a type error here, unlike empty text, which converts to a string of length
  // 0.
  VarData const wrong[] = {w, yes, VarData(), VarData(static_cast<const void*>("r"), 1)};
  for (auto const& v : wrong) {
    EXPECT_THROW(v.ToAnsiString(), TypeErrorException) << v.type;
  }
  EXPECT_THROW(n.ToWideString(), TypeErrorException);
  EXPECT_THROW(yes.ToWideString(), TypeErrorException);
  try {
    n.ToWideString();
  } catch (std::exception const& e) {
    // Catching by std::exception also pins the base class that callers may rely on.
    EXPECT_STREQ(e.what(), "VarData type error");
  }
}

TEST(VarData, AssignmentsReplaceTheValue) {
  VarData v("first");
  IVarDataGuts* const first = v.GetPayload();
  // The extra reference keeps the old payload alive after v drops it, so its count can still be
  // read.
  first->AddRef();
  v = u"second";
  EXPECT_EQ(v.type, VAR_UNICODE);
  EXPECT_EQ(v.Count(), 6u);
  EXPECT_EQ(refs(first), 1u);  // v let go of it
  first->Release();
  v = "";
  EXPECT_EQ(v.type, VAR_ANSI);
  EXPECT_EQ(v.GetPayload(), nullptr);
  v.SetRaw("ab", 2);
  EXPECT_EQ(v.type, VAR_RAW);
  EXPECT_EQ(v.Count(), 2u);
}

TEST(VarData, APayloadThatCannotBeMadeRaisesAndChangesNothing) {
  int32_t const live = vdguts::seam::LiveObjects();
  VarData v("keep");
  IVarDataGuts* const kept = v.GetPayload();
  struct Attempt {
    const char* name;
    void (*run)(VarData&);
  };
  // Lambdas without captures convert to plain function pointers, so each attempt gets v as an
  // argument.
  Attempt const attempts[] = {
      {"ansi ctor", [](VarData&) { VarData x("abc"); }},
      {"unicode count ctor", [](VarData&) { VarData x(u"abc", 2); }},
      {"raw ctor", [](VarData&) { VarData x(static_cast<const void*>("a"), 1); }},
      {"cell ctor", [](VarData&) { VarData x(1, 2, VarData()); }},
      {"dictionary ctor", [](VarData&) { VarData x(VarData::k_DICTIONARY); }},
      {"time ctor", [](VarData&) { VarData x(Fixed(1)); }},
      {"assign ansi", [](VarData& t) { t = "other"; }},
      {"assign unicode", [](VarData& t) { t = u"other"; }},
      {"set raw", [](VarData& t) { t.SetRaw("r", 1); }},
  };
  for (auto const& a : attempts) {
    // Arms a single failure, which the attempt uses up; it must be armed again for each row.
    vdguts::seam::FailNextConstructions(1);
    EXPECT_THROW(a.run(v), std::bad_alloc) << a.name;
    // The old type and payload must survive, so a replacement has to be made before the current
    // value is let go.
    EXPECT_EQ(v.type, VAR_ANSI) << a.name;
    EXPECT_EQ(v.GetPayload(), kept) << a.name;
  }
  vdguts::seam::FailNextConstructions(0);
  v.Clear();
  // Back at the starting count, so the failed attempts left no object behind.
  EXPECT_EQ(vdguts::seam::LiveObjects(), live);
}

}  // namespace
