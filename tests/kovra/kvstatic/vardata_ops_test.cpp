// The variant value's order, its kind changes and its container operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_seam.h"
#include "qx/kel/Exception.h"

namespace {

using Fixed = nQXSS100::tFixedPoint128<64u, true>;

// Writes the type word and the raw bytes of t, which reaches kinds that have no setter. Given a
// payload kind and a 64-bit 0, it makes a value of that kind whose payload pointer is null.
template <class T>
VarData scalar(uint32_t type, T t) {
  VarData v;
  v.type = type;
  std::memcpy(v.value, &t, sizeof t);
  return v;
}

VarData boolean(bool b) {
  VarData v;
  v.SetBool(b);
  return v;
}

// The type is written after SetDouble, so a caller's extra bits survive: with 0x80003 the value is
// still kind 3 but carries display bits above it.
VarData number(double d, uint32_t type = VAR_DOUBLE) {
  VarData v;
  v.SetDouble(d);
  v.type = type;
  return v;
}

// The first SetElement turns the empty value into a vector, so an empty list returns an empty
// value and not a vector.
VarData vectorOf(std::initializer_list<VarData> elements) {
  VarData v;
  uint32_t i = 0;
  for (auto const& e : elements) v.SetElement(i++, e);
  return v;
}

VarData flex(VarData inner) {
  VarData v(inner);
  v.ChangeType(VAR_FLEXDATA);
  return v;
}

// Compare answers the difference of the kinds when they differ, so results have to be reduced to
// -1, 0 or 1 before they can be checked against an order.
int sign(int32_t r) { return (r > 0) - (r < 0); }

TEST(VarDataCompare, IsAStrictWeakOrderByKindThenContents) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  double otherNan = 0;
  uint64_t const bits = 0xFFF8000000000123ull;  // a negative not-a-number with a payload
  std::memcpy(&otherNan, &bits, sizeof bits);
  // Ascending groups; the values within a group are equal.
  std::vector<std::vector<VarData>> const groups = {
      {VarData(), scalar<uint64_t>(VAR_EMPTY, 99)},
      {scalar<uint64_t>(VAR_NULL, 0)},
      {boolean(false)},
      {boolean(true)},
      {number(-inf)},
      {number(-1.0)},
      {number(0.0), number(-0.0)},
      {number(2.5)},
      {number(inf)},
      {number(nan), number(otherNan), number(-nan)},
      {scalar<uint64_t>(VAR_NANOSECONDS, 1)},
      {scalar<uint64_t>(VAR_NANOSECONDS, 0x8000000000000000ull)},
      {scalar<uint64_t>(VAR_WORD32, 2)},
      {scalar<uint64_t>(VAR_WORD32, 0xFFFFFFFFull)},
      {scalar<uint64_t>(VAR_UINT64, 3)},
      {scalar<uint64_t>(VAR_UINT64, ~0ull)},
      {VarData(""), VarData(static_cast<const char*>(nullptr))},
      {VarData("a")},
      {VarData("ab"), VarData("abc", 2)},
      {VarData("b")},
      {VarData(u"a")},
      {vectorOf({number(1.0)})},
      {vectorOf({number(1.0), number(nan)})},
      {vectorOf({number(nan)}), vectorOf({number(otherNan)})},
  };
  // Both directions of every pair and each value against itself are compared, so a not-a-number
  // that came out equal to everything, or unequal to itself, would fail here. The groups also pin
  // the integer kinds as unsigned: nanoseconds 0x8000000000000000 must come after 1.
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    for (size_t gj = 0; gj < groups.size(); ++gj) {
      for (size_t i = 0; i < groups[gi].size(); ++i) {
        for (size_t j = 0; j < groups[gj].size(); ++j) {
          // The position in the table is the expected order: group 5 against group 2 wants 1,
          // group 2 against group 5 wants -1, and members of one group want 0. A new group must
          // therefore be inserted at its sorted place.
          int const want = (gi > gj) - (gi < gj);
          EXPECT_EQ(sign(groups[gi][i].Compare(groups[gj][j])), want)
              << "group " << gi << "." << i << " vs " << gj << "." << j;
        }
      }
    }
  }
  // Different kinds answer the difference of their kinds.
  EXPECT_EQ(number(1.0).Compare(boolean(true)), 1);
  // Text is kind 0x1005 and a boolean is kind 2, so the answer is 4099 whatever the contents are.
  // In the line above, 3 - 2 gives 1.
  EXPECT_EQ(VarData("x").Compare(boolean(true)), 0x1005 - 2);
}

TEST(VarDataCompare, DictionaryKeysFollowTheOrder) {
  // A key that is not a number is one key, distinct from every number.
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The fourth key has the other sign but compares equal to the second, so it lands on the
  // existing entry and the count stays at 3. If not-a-number were unequal to itself, each such
  // insertion would add an entry that no lookup could find.
  VarData d(VarData::k_DICTIONARY);
  d.SetEntry(number(1.0), VarData("one"));
  d.SetEntry(number(nan), VarData("nan"));
  d.SetEntry(number(2.0), VarData("two"));
  d.SetEntry(number(-nan), VarData("nan again"));
  EXPECT_EQ(d.Count(), 3u);
}

TEST(VarDataChangeType, ConvertsByTargetKind) {
  // The seconds run from the start of 1904: this date is 981173106 in Unix time, plus the
  // 2082844800 seconds between 1904 and 1970.
  qx::kel::AbsTime const t2001(Fixed(3064017906));  // 2001-02-03 04:05:06 UTC
  double const nan = std::numeric_limits<double>::quiet_NaN();
  VarData dict(VarData::k_DICTIONARY);
  dict.SetEntry(VarData("k"), boolean(true));
  // A graphical variant with a null payload. It has nothing to unwrap, so converting it must give
  // a cleared target, and FromFlexData must refuse it.
  VarData const gq = scalar<uint64_t>(VAR_GQVARIANT, 0);
  struct Case {
    const char* name;
    VarData from;
    uint32_t target;
    VarData expect;
    // The whole type word expected afterwards, including bits above the kind, such as the 0x8 in
    // 0x80003.
    uint32_t type;
  };
  // The hex rows show how the display bits steer text: 255.9 is cut to 255 and prints as
  // 0x000000FF, 1e10 is held at 0xFFFFFFFF, and negative numbers and not-a-number print as zero. A
  // conversion with no meaning does not throw: it leaves the target kind with an empty or zero
  // value, as when a 32-bit word becomes empty text or text becomes a vector without a payload.
  Case const cases[] = {
      {"true to wide", boolean(true), VAR_UNICODE, VarData(u"on"), VAR_UNICODE},
      {"false to narrow", boolean(false), VAR_ANSI, VarData("off"), VAR_ANSI},
      {"double to text", number(1.5), VAR_ANSI, VarData("1.5"), VAR_ANSI},
      {"double to wide text", number(-2e20), VAR_UNICODE, VarData(u"-2E+20"), VAR_UNICODE},
      {"hex double", number(255.9, 0x80003), VAR_ANSI, VarData("0x000000FF"), VAR_ANSI},
      {"hex negative", number(-3.0, 0x80003), VAR_UNICODE, VarData(u"0x00000000"), VAR_UNICODE},
      {"hex huge", number(1e10, 0x80003), VAR_ANSI, VarData("0xFFFFFFFF"), VAR_ANSI},
      {"hex nan", number(nan, 0x80003), VAR_ANSI, VarData("0x00000000"), VAR_ANSI},
      {"uint64 to text", scalar<uint64_t>(VAR_UINT64, 1), VAR_ANSI,
       VarData("0x0000000000000001"), VAR_ANSI},
      {"word32 has no text", scalar<uint64_t>(VAR_WORD32, 7), VAR_ANSI, VarData(""), VAR_ANSI},
      {"raw to wide", VarData(static_cast<const void*>("ab"), 2), VAR_UNICODE, VarData(u"ab"),
       VAR_UNICODE},
      {"narrow to wide", VarData("xy"), VAR_UNICODE, VarData(u"xy"), VAR_UNICODE},
      {"wide to narrow", VarData(u"xy"), VAR_ANSI, VarData("xy"), VAR_ANSI},
      {"narrow to raw", VarData("ab"), VAR_RAW, VarData(static_cast<const void*>("ab"), 2),
       VAR_RAW},
      {"wide to raw", VarData(u"ab"), VAR_RAW, VarData(static_cast<const void*>("ab"), 2), VAR_RAW},
      {"double to raw", number(2.0), VAR_RAW, VarData(static_cast<const void*>("2"), 1), VAR_RAW},
      {"dictionary to text", dict, VAR_UNICODE, VarData(u"Dictionary(1)"), VAR_UNICODE},
      {"timevalue to text", VarData(Fixed(1.5)), VAR_ANSI, VarData("1.5"), VAR_ANSI},
      {"abstime to text", VarData(t2001), VAR_UNICODE, VarData(u"02/03/01 04:05:06"),
       VAR_UNICODE},
      {"text to bool", VarData("2.5"), VAR_BOOL, boolean(true), VAR_BOOL},
      {"text to double", VarData("2.5"), VAR_DOUBLE, number(2.5), VAR_DOUBLE},
      {"word to double", scalar<uint64_t>(VAR_WORD32, 7), VAR_DOUBLE, number(0.0), VAR_DOUBLE},
      {"target keeps its display bits", boolean(true), 0x80003, number(1.0, 0x80003), 0x80003},
      {"double to abstime", number(90.5), VAR_ABSTIME, VarData(qx::kel::AbsTime(Fixed(90.5))),
       VAR_ABSTIME},
      {"abstime to timevalue", VarData(t2001), VAR_TIMEVALUE, VarData(Fixed(3064017906)),
       VAR_TIMEVALUE},
      {"bool to dictionary", boolean(true), VAR_DICTIONARY, VarData(VarData::k_DICTIONARY),
       VAR_DICTIONARY},
      {"unwrapped to the target", flex(VarData("x")), VAR_ANSI, VarData("x"), VAR_ANSI},
      {"unwrapped then converted", flex(number(2.0)), VAR_BOOL, boolean(true), VAR_BOOL},
      {"same kind is kept", VarData("abc"), VAR_ANSI, VarData("abc"), VAR_ANSI},
      {"same dictionary is kept", dict, VAR_DICTIONARY, dict, VAR_DICTIONARY},
      {"other target cleared", number(1.5), VAR_WORD32, scalar<uint64_t>(VAR_WORD32, 0),
       VAR_WORD32},
      {"other payload target", VarData("a"), VAR_VECTOR, scalar<uint64_t>(VAR_VECTOR, 0),
       VAR_VECTOR},
      {"unknown target", boolean(true), 5, scalar<uint64_t>(5, 0), 5},
      {"graphical variant converted", gq, VAR_DOUBLE, number(0.0), VAR_DOUBLE},
  };
  // LC_ALL overrides LANG and the other LC_ variables, so a locale taken from the environment is
  // the same on each machine. The time row expects month/day/year text, which is the C locale's
  // form. The setting stays in place for the rest of the process.
  setenv("LC_ALL", "C", 1);
  for (auto const& c : cases) {
    VarData v(c.from);
    v.ChangeType(c.target);
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.Compare(c.expect), 0) << c.name;
    EXPECT_EQ(v.Count(), c.expect.Count()) << c.name;
  }
  // Wrapping in flexible data and unwrapping again gives the value back.
  VarData w = number(4.0);
  w.ChangeType(VAR_FLEXDATA);
  EXPECT_EQ(w.type, VAR_FLEXDATA);
  // The result tells whether there was an envelope to remove. The second call finds a plain double
  // and returns false, leaving the value alone.
  EXPECT_TRUE(w.FromFlexData());
  EXPECT_EQ(w.Compare(number(4.0)), 0);
  EXPECT_FALSE(w.FromFlexData());
  VarData g = gq;
  EXPECT_FALSE(g.FromFlexData());
}

TEST(VarDataContainers, CopiesAreUnsharedBeforeTheyChange) {
  // The baseline is taken before the inner block and compared after it, once the locals are
  // destroyed. Comparing with a baseline rather than zero tolerates objects that were alive
  // earlier.
  int32_t const live = vdguts::seam::LiveObjects();
  {
    VarData a = vectorOf({number(1.0)});
    VarData b(a);
    // The write has to go to a payload of b's own, or the change would show through a as well.
    b.SetElement(0, number(2.0));
    EXPECT_EQ(a.Compare(vectorOf({number(1.0)})), 0);
    EXPECT_EQ(b.Compare(vectorOf({number(2.0)})), 0);
    // After the write b is the sole holder of its payload, so MakeUnique must return with the same
    // pointer and not clone again.
    IVarDataGuts* const own = b.GetPayload();
    b.MakeUnique();  // not shared: kept
    EXPECT_EQ(b.GetPayload(), own);

    VarData d(VarData::k_DICTIONARY);
    VarData e(d);
    e.SetEntry(VarData("k"), VarData("v"));
    EXPECT_EQ(d.Count(), 0u);
    EXPECT_EQ(e.Count(), 1u);

    // A value set into itself is a copy: no cycle, everything is freed.
    a.SetElement(1, a);
    // Element 1 is the vector as it was before the call, so a is now 1.0 followed by a one-element
    // vector. Likewise e, which held one entry, gains a second whose key and value are its earlier
    // self.
    EXPECT_EQ(a.Count(), 2u);
    e.SetEntry(e, e);
    EXPECT_EQ(e.Count(), 2u);
  }
  // A payload that held a reference to itself would never reach a count of zero and would show up
  // here as an extra live object.
  EXPECT_EQ(vdguts::seam::LiveObjects(), live);
}

TEST(VarDataContainers, SetElementMakesAVectorOfAnyValue) {
  VarData v("first");
  // A value that is not a vector becomes element 0 of a new one, and the gap before the index is
  // filled with empty values: text, empty, 3.0.
  v.SetElement(2, number(3.0));
  EXPECT_EQ(v.type, VAR_VECTOR);
  EXPECT_EQ(v.Compare(vectorOf({VarData("first"), VarData(), number(3.0)})), 0);
  VarData none = scalar<uint64_t>(VAR_VECTOR, 0);  // an empty vector has no element 0 to keep
  none.SetElement(0, boolean(true));
  EXPECT_EQ(none.Count(), 1u);
  // Index 0xFFFFFFFF would need a count of 2^32, which wraps to 0 in 32 bits. It has to be refused
  // before anything is resized, so the three elements remain.
  EXPECT_THROW(v.SetElement(0xFFFFFFFFu, VarData()), qx::kel::exception::OutOfRange);
  EXPECT_EQ(v.Count(), 3u);
  VarData s = number(1.0);
  // Here the count would be 0x80000000, one above the largest signed 32-bit number. The check must
  // come before the double is wrapped into a vector, otherwise the failed call would leave a
  // changed value.
  EXPECT_THROW(s.SetElement(0x7FFFFFFFu, VarData()), qx::kel::exception::OutOfRange);
  EXPECT_EQ(s.Compare(number(1.0)), 0) << "unchanged after a failure";
}

TEST(VarDataContainers, EntriesKindChecksAndSwap) {
  VarData n = number(1.0);
  // Unlike SetElement, SetEntry does not convert: a value of another kind is refused.
  EXPECT_THROW(n.SetEntry(VarData("k"), VarData()), TypeErrorException);
  // The kind alone is enough for SetEntry: with a null payload, the dictionary is created by the
  // first entry.
  VarData empty = scalar<uint64_t>(VAR_DICTIONARY, 0);
  empty.SetEntry(VarData("k"), VarData("v"));
  EXPECT_EQ(empty.Count(), 1u);
  // The bits above the low 16 are ignored, so 0x00050003 matches a double of kind 3.
  EXPECT_NO_THROW(n.CheckType(0x00050003u));
  EXPECT_THROW(n.CheckType(VAR_BOOL), TypeErrorException);
  VarData s("s");
  IVarDataGuts* const p = s.GetPayload();
  n.Swap(s);
  EXPECT_EQ(n.type, VAR_ANSI);
  // The pointer itself must move across, which shows that Swap exchanges the contents without
  // cloning the payload.
  EXPECT_EQ(n.GetPayload(), p);
  EXPECT_EQ(s.Compare(number(1.0)), 0);
}

}  // namespace
