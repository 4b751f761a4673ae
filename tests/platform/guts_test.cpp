/*
 * Tests the payload objects directly through their factories and COM-style interfaces, covering
 * lifetime, interface queries, conversions, comparison, containers and the flex data reader. A
 * factory returns an object with one reference owned by the caller; the face helper trades that
 * for a reference on a specific interface, which the test then releases. The maker table runs the
 * lifetime and interface checks over one object of each listed kind. Two pieces of state lie
 * outside the objects: the seam's failure count and the installed value reader, so tests that set
 * them also use them up or clear them.
 */
#include "platform/guts_interfaces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_seam.h"

namespace {

using Fixed = nQXSS100::tFixedPoint128<64u, true>;

// These are the standard COM codes for an unsupported interface and an invalid argument. Both have
// the top bit set, so they are cast to become negative int32_t values.
constexpr int32_t kNoInterface = static_cast<int32_t>(0x80004002u);
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057u);

// The count after one more reference, read without changing it.
uint32_t refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// SetDouble returns the number, so this wrapper is what lets a double value be used inside an
// expression.
VarData dbl(double d) {
  VarData v;
  v.SetDouble(d);
  return v;
}

struct Maker {
  const char* name;
  std::function<IVarDataGuts*()> make;
  uint32_t kind;
  const _GUID* face;  // the interface besides IVarDataGuts
};

Fixed const kOneAndHalf(1.5);
VarData const kThree = dbl(3.0);

// Nothing is constructed until a make function is called, so building this list does not disturb a
// live count taken beforehand.
std::vector<Maker> makers() {
  return {
      {"ansi", [] { return NewAnsiGuts("2.5"); }, VAR_ANSI, &IID_IVarDataAnsi},
      {"unicode", [] { return NewUnicodeGuts(u"x"); }, VAR_UNICODE, &IID_IVarDataUnicode},
      {"raw", [] { return NewRawGuts("\x01\x02", 2); }, VAR_RAW, &IID_IVarDataRaw},
      {"cell",
       [] {
         VarData v = kThree;
         return NewCellGuts(1, 2, &v);
       },
       VAR_CELL, &IID_IVarDataCell},
      {"vector", [] { return NewVectorGuts(); }, VAR_VECTOR, &IID_IVarDataVector},
      {"dictionary", [] { return NewVarDataDictionary(); }, VAR_DICTIONARY,
       &IID_IVarDataDictionary},
      {"abstime", [] { return NewVarDataSSTimeValue(&kOneAndHalf, VAR_ABSTIME); }, VAR_ABSTIME,
       &IID_IVarDataTime},
      {"timevalue", [] { return NewVarDataSSTimeValue(&kOneAndHalf, VAR_TIMEVALUE); },
       VAR_TIMEVALUE, &IID_IVarDataTime},
      {"flex",
       [] {
         VarData v = kThree;
         return NewVarDataFlexDataFromVarData(&v);
       },
       VAR_FLEXDATA, &IID_IVarDataFlexData2},
  };
}

// Eight interfaces serve nine makers because both time kinds share IID_IVarDataTime. Entries are
// matched to a maker's face by address, so both tables must point at the same IID objects.
const _GUID* const kFaces[] = {&IID_IVarDataAnsi,   &IID_IVarDataUnicode,    &IID_IVarDataRaw,
                               &IID_IVarDataCell,   &IID_IVarDataVector,     &IID_IVarDataDictionary,
                               &IID_IVarDataTime,   &IID_IVarDataFlexData2};

TEST(VarDataGuts, EachObjectIsBornWithOneReferenceAndDiesWithTheLast) {
  int32_t const before = vdguts::seam::LiveObjects();
  for (auto const& m : makers()) {
    IVarDataGuts* g = m.make();
    ASSERT_NE(g, nullptr) << m.name;
    EXPECT_EQ(g->Kind(), m.kind) << m.name;
    // One more object exactly, even for the cell and flex payloads, because the double they hold
    // needs no payload of its own.
    EXPECT_EQ(vdguts::seam::LiveObjects(), before + 1) << m.name;
    EXPECT_EQ(g->AddRef(), 2u) << m.name;
    EXPECT_EQ(g->Release(), 1u) << m.name;
    // The object is gone after this, so the next check reads the seam's count and not g.
    EXPECT_EQ(g->Release(), 0u) << m.name;
    EXPECT_EQ(vdguts::seam::LiveObjects(), before) << m.name;
  }
}

TEST(VarDataGuts, QueryInterfaceAnswersItsOwnFacesOnly) {
  for (auto const& m : makers()) {
    IVarDataGuts* g = m.make();
    void* p = nullptr;
    ASSERT_EQ(g->QueryInterface(IID_IUnknown, &p), 0) << m.name;
    // The void pointer is cast straight back to IUnknown, which relies on both interfaces having
    // the same address.
    EXPECT_EQ(p, static_cast<void*>(static_cast<IVarDataGuts*>(g)));
    static_cast<IUnknown*>(p)->Release();
    ASSERT_EQ(g->QueryInterface(IID_IVarDataGuts, &p), 0) << m.name;
    static_cast<IUnknown*>(p)->Release();
    for (const _GUID* f : kFaces) {
      // A non-null filler, so the null expected on refusal must have been written by the call.
      p = &p;
      int32_t const r = g->QueryInterface(*f, &p);
      if (f == m.face) {
        EXPECT_EQ(r, 0) << m.name;
        ASSERT_NE(p, nullptr);
        // One reference from the factory and one from the successful query, which the next line
        // gives back.
        EXPECT_EQ(refs(g), 2u) << m.name;
        static_cast<IUnknown*>(p)->Release();
      } else {
        EXPECT_EQ(r, kNoInterface) << m.name;
        EXPECT_EQ(p, nullptr) << m.name;
      }
    }
    EXPECT_EQ(g->QueryInterface(IID_IUnknown, nullptr), kInvalidArg);
    // Refused queries must add no reference; a leak in the loop above would leave more than 1
    // here.
    EXPECT_EQ(refs(g), 1u) << m.name;
    g->Release();
  }
}

// The iid must name I, because the cast from void* is unchecked. Afterwards g still points at the
// object but owns nothing, so callers may use it only until they release the returned face.
template <class I>
I* face(IVarDataGuts* g, const _GUID& iid) {
  void* p = nullptr;
  EXPECT_EQ(g->QueryInterface(iid, &p), 0);
  g->Release();  // the face's reference now holds the object
  return static_cast<I*>(p);
}

TEST(VarDataGuts, TextsAndBytesAreCopied) {
  char narrow[] = "ab\0cd";
  IVarDataAnsi* a = face<IVarDataAnsi>(NewAnsiGutsLen(narrow, 5), IID_IVarDataAnsi);
  // Changing the source after construction shows that the object keeps its own bytes.
  narrow[0] = 'X';
  EXPECT_EQ(std::string(a->GetText(), a->GetLength()), std::string("ab\0cd", 5));
  // The text is terminated after its full length, beyond the zero already inside it at index 2.
  EXPECT_EQ(a->GetText()[5], '\0');
  a->Release();

  IVarDataUnicode* u = face<IVarDataUnicode>(NewUnicodeGuts(u"h\u00e9"), IID_IVarDataUnicode);
  EXPECT_EQ(std::u16string(u->GetText(), u->GetLength()), u"h\u00e9");
  u->Release();

  unsigned char bytes[] = {9, 8, 7};
  IVarDataRaw* r = face<IVarDataRaw>(NewRawGuts(bytes, 3), IID_IVarDataRaw);
  bytes[0] = 0;
  const void* data = nullptr;
  uint32_t len = 0;
  r->GetData(&data, &len);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::memcmp(data, "\x09\x08\x07", 3), 0);
  r->Release();

  // Null input gives no object when a length is claimed or must be measured. A null raw pointer
  // with length 0 is different and makes an empty object, as the table in the next test shows.
  EXPECT_EQ(NewAnsiGuts(nullptr), nullptr);
  EXPECT_EQ(NewUnicodeGutsLen(nullptr, 3), nullptr);
  EXPECT_EQ(NewRawGuts(nullptr, 4), nullptr);
  Fixed t(1);
  EXPECT_EQ(NewVarDataSSTimeValue(&t, VAR_DOUBLE), nullptr);
  EXPECT_EQ(NewVarDataFlexDataFromVarData(nullptr), nullptr);
}

TEST(VarDataGuts, TruthNumberAndCount) {
  struct Case {
    const char* name;
    IVarDataGuts* g;
    bool truth;
    double number;
    uint32_t count;
  };
  VarData yes;
  yes.SetBool(true);
  Fixed const zero(0);
  // Text is true when it has characters, whatever they say. Blanks around a number are accepted
  // and still counted, so " -2.5e1 " reads -25 with a count of 8. Text that is not wholly a number
  // reads 0.0: "+-1" fails, and 4 followed by a superscript two gives 0.0 rather than 4.
  Case const cases[] = {
      {"ansi number", NewAnsiGuts(" -2.5e1 "), true, -25.0, 8},
      {"ansi word", NewAnsiGuts("on"), true, 0.0, 2},
      {"ansi two signs", NewAnsiGuts("+-1"), true, 0.0, 3},
      {"ansi empty", NewAnsiGutsLen("", 0), false, 0.0, 0},
      {"unicode", NewUnicodeGuts(u"42"), true, 42.0, 2},
      {"unicode non-ascii", NewUnicodeGuts(u"4\u00b2"), true, 0.0, 2},
      {"raw", NewRawGuts("\0", 1), true, 0.0, 1},
      {"raw empty", NewRawGuts(nullptr, 0), false, 0.0, 0},
      {"cell", NewCellGuts(0, 1, &yes), true, 1.0, 0},
      {"vector", NewVectorGuts(), false, 0.0, 0},
      {"dictionary", NewVarDataDictionary(), false, 0.0, 0},
      {"time", NewVarDataSSTimeValue(&kOneAndHalf, VAR_TIMEVALUE), true, 1.5, 0},
      {"time zero", NewVarDataSSTimeValue(&zero, VAR_ABSTIME), false, 0.0, 0},
      {"flex", NewVarDataFlexDataFromVarData(&yes), true, 1.0, 0},
  };
  for (auto const& c : cases) {
    ASSERT_NE(c.g, nullptr) << c.name;
    EXPECT_EQ(c.g->Truth(), c.truth) << c.name;
    EXPECT_EQ(c.g->Number(), c.number) << c.name;
    EXPECT_EQ(c.g->Count(), c.count) << c.name;
    c.g->Release();
  }
}

TEST(VarDataGuts, VectorsGrowWithEmptyValuesAndRefuseHugeIndices) {
  IVarDataGuts* g = NewVectorGuts();
  IVarDataVector* v = face<IVarDataVector>(g, IID_IVarDataVector);
  // Writing index 2 of an empty vector grows it to three elements, leaving 0 and 1 empty.
  EXPECT_EQ(v->SetElement(2, kThree), 0);
  EXPECT_EQ(g->Count(), 3u);
  // Starts as 3.0, so finding VAR_EMPTY below proves that GetElement replaced it.
  VarData e = kThree;
  ASSERT_TRUE(v->GetElement(0, &e));
  EXPECT_EQ(e.Kind(), VAR_EMPTY);
  ASSERT_TRUE(v->GetElement(2, &e));
  EXPECT_EQ(e.AsDouble(), 3.0);
  EXPECT_FALSE(v->GetElement(3, &e));
  // This index would need 0xFFFFFFFF + 1 elements, which wraps to 0 in 32 bits. It must be refused
  // before any growth, so the count stays 3.
  EXPECT_EQ(v->SetElement(0xFFFFFFFFu, kThree), kInvalidArg);
  EXPECT_EQ(g->Count(), 3u);
  v->Release();
}

TEST(VarDataGuts, DictionaryReplacesEqualKeysAndKeepsOrder) {
  IVarDataGuts* g = NewVarDataDictionary();
  IVarDataDictionary* d = face<IVarDataDictionary>(g, IID_IVarDataDictionary);
  // The two "alpha" keys have equal text in separate payloads, so matching has to go by contents.
  VarData const k1("alpha"), k2("beta"), k1again("alpha");
  EXPECT_EQ(d->SetEntry(k1, dbl(1)), 0);
  EXPECT_EQ(d->SetEntry(k2, dbl(2)), 0);
  EXPECT_EQ(d->SetEntry(k1again, dbl(3)), 0);
  EXPECT_EQ(g->Count(), 2u);
  VarData k, v;
  ASSERT_TRUE(d->GetEntry(0, &k, &v));
  // Replacing an entry keeps the first key's payload and its position; the value alone changes,
  // from 1 to 3.
  EXPECT_EQ(k.GetPayload(), k1.GetPayload());
  EXPECT_EQ(v.AsDouble(), 3.0);
  ASSERT_TRUE(d->Lookup(VarData("beta"), &v));
  EXPECT_EQ(v.AsDouble(), 2.0);
  EXPECT_FALSE(d->Lookup(dbl(1), &v));
  EXPECT_FALSE(d->GetEntry(2, &k, &v));
  char16_t text[32];
  uint32_t const n = d->Describe(text, 32);
  EXPECT_EQ(std::u16string(text, n), u"Dictionary(2)");
  // A null buffer of size 0 just measures. Both calls answer 13, the length without a terminator.
  EXPECT_EQ(d->Describe(nullptr, 0), n);
  d->Release();
}

TEST(VarDataGuts, ClonesAreIndependentAndShareNestedValues) {
  VarData nested("shared");
  IVarDataGuts* g = NewVectorGuts();
  IVarDataVector* v = face<IVarDataVector>(g, IID_IVarDataVector);
  v->SetElement(0, nested);
  // One reference is held by nested and one by the vector's element.
  EXPECT_EQ(refs(nested.GetPayload()), 2u);
  IVarDataGuts* c = g->Clone();
  ASSERT_NE(c, nullptr);
  // The clone copies the element, not the text behind it, so the same payload gains a third
  // holder.
  EXPECT_EQ(refs(nested.GetPayload()), 3u);
  IVarDataVector* cv = face<IVarDataVector>(c, IID_IVarDataVector);
  cv->SetElement(1, kThree);
  EXPECT_EQ(c->Count(), 2u);
  EXPECT_EQ(g->Count(), 1u);
  // The first elements are equal, so the shorter vector sorts first: one element against two gives
  // -1.
  EXPECT_EQ(g->Compare(c, 0, 0, 0, VAR_VECTOR), -1);
  cv->Release();
  v->Release();
  EXPECT_EQ(refs(nested.GetPayload()), 1u);
}

TEST(VarDataGuts, CompareOrdersByKindThenContents) {
  struct Case {
    IVarDataGuts* x;
    IVarDataGuts* y;
    int32_t sign;
  };
  Fixed const two(2);
  VarData a("a"), b("b");
  // A prefix sorts before the longer text. Cells compare position before contents, so (1, 3, "a")
  // comes after (1, 2, "b") although "a" is less than "b". The byte 0xe9 is 233 and follows 'z' at
  // 122, which a signed comparison would reverse.
  Case const cases[] = {
      {NewAnsiGuts("abc"), NewAnsiGuts("abd"), -1},
      {NewAnsiGuts("abc"), NewAnsiGuts("ab"), 1},
      {NewAnsiGuts("\xe9"), NewAnsiGuts("z"), 1},  // bytes compare unsigned
      {NewUnicodeGuts(u"b"), NewUnicodeGuts(u"b"), 0},
      {NewRawGuts("\x01\x02", 2), NewRawGuts("\x01\x03", 2), -1},
      {NewVarDataSSTimeValue(&two, VAR_ABSTIME), NewVarDataSSTimeValue(&kOneAndHalf, VAR_ABSTIME),
       1},
      {NewCellGuts(1, 2, &a), NewCellGuts(1, 2, &b), -1},
      {NewCellGuts(1, 3, &a), NewCellGuts(1, 2, &b), 1},
      {NewAnsiGuts("z"), NewUnicodeGuts(u"a"), -1},  // 0x1005 before 0x1006
      {NewVarDataFlexDataFromVarData(&b), NewVarDataFlexDataFromVarData(&a), 1},
  };
  for (auto const& c : cases) {
    int32_t const r = c.x->Compare(c.y, 0, 0, 0, c.x->Kind());
    // Only the sign is compared: for r = -5 the expression gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.x->Kind() << " vs " << c.y->Kind();
    c.x->Release();
    c.y->Release();
  }
}

// A stand-in reader: one byte holding a double's value.
bool byteReader(const unsigned char* b, const unsigned char* e, VarData* out) {
  // Insisting on exactly one byte is what makes the row with count 2 fail inside the reader
  // although its envelope is well formed.
  if (e - b != 1) return false;
  out->SetDouble(*b);
  return true;
}

TEST(VarDataGuts, FlexDataReadsItsEnvelopeAndLeavesTheCursorOnFailure) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool ok;
  };
  // An envelope is a four-byte count, lowest byte first, followed by that many bytes for the
  // reader. The last row claims 4294967295 bytes with one present, so the count has to be checked
  // against what remains before the cursor moves.
  Case const cases[] = {
      {{1, 0, 0, 0, 7, 0xEE}, true},  // trailing bytes belong to the caller
      {{1, 0, 0, 0}, false},          // count beyond the data
      {{1, 0, 0}, false},             // short count
      {{2, 0, 0, 0, 7, 7}, false},    // the inner reader refuses
      {{0xFF, 0xFF, 0xFF, 0xFF, 7}, false},
  };
  vdguts::SetValueReader(&byteReader);
  for (auto const& c : cases) {
    const unsigned char* cur = c.bytes.data();
    IVarDataGuts* g = DeserializeVarDataFlexData(&cur, c.bytes.data() + c.bytes.size());
    EXPECT_EQ(g != nullptr, c.ok) << c.bytes.size();
    if (g) {
      // Four count bytes and one value byte are consumed; 0xEE stays for the caller.
      EXPECT_EQ(cur, c.bytes.data() + 5);
      IVarDataFlexData2* f = face<IVarDataFlexData2>(g, IID_IVarDataFlexData2);
      VarData v;
      EXPECT_EQ(f->GetValue(&v), 0);
      EXPECT_EQ(v.AsDouble(), 7.0);
      f->Release();
    } else {
      // A failed read must not move the cursor, even when the count itself was read successfully.
      EXPECT_EQ(cur, c.bytes.data());
    }
  }
  // Clears the shared hook for later tests. Without a reader even the valid envelope below yields
  // null and leaves the cursor alone.
  vdguts::SetValueReader(nullptr);
  std::vector<unsigned char> const ok = {1, 0, 0, 0, 7};
  const unsigned char* cur = ok.data();
  EXPECT_EQ(DeserializeVarDataFlexData(&cur, ok.data() + ok.size()), nullptr);
  EXPECT_EQ(DeserializeVarDataGQVariant(&cur, ok.data() + ok.size()), nullptr);
  EXPECT_EQ(cur, ok.data());
}

TEST(VarDataGuts, ConstructionsThatCannotBeMadeAnswerNull) {
  int32_t const before = vdguts::seam::LiveObjects();
  // Made before the failures are armed, because Clone needs an existing object to copy.
  IVarDataGuts* g = NewVectorGuts();
  // The text, the dictionary and the clone use up the three failures, so the raw object after them
  // succeeds.
  vdguts::seam::FailNextConstructions(3);
  EXPECT_EQ(NewAnsiGuts("x"), nullptr);
  EXPECT_EQ(NewVarDataDictionary(), nullptr);
  EXPECT_EQ(g->Clone(), nullptr);
  IVarDataGuts* again = NewRawGuts("x", 1);
  ASSERT_NE(again, nullptr);
  again->Release();
  g->Release();
  EXPECT_EQ(vdguts::seam::LiveObjects(), before);
}

}  // namespace
