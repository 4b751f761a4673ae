// Conversion of variant values between kinds, and unwrapping of flexible data.

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "kovra/kvstatic/DisplayFormat.h"
#include "kovra/kvstatic/vardata.h"
#include "kovra/kvstatic/vardata_face.h"
#include "qx/kel/Exception.h"
#include "qx/kel/osdep/AbsTimeToString.h"
#include "qx/kel/osdep/ReleaseAssert.h"

namespace {

using Narrow = qx::kel::StringBase<char>;
using Wide = qx::kel::StringBase<char16_t>;
using Fixed = nQXSS100::tFixedPoint128<64u, true>;

// Bits 16 to 19 of a value's type: how it is displayed as text. 8 shows a double in hexadecimal.
constexpr uint32_t k_DISPLAY_SHIFT = 16;
constexpr uint32_t k_DISPLAY_MASK = 0xF;
constexpr uint32_t k_DISPLAY_HEX = 8;

// The buffer a double is formatted into.
constexpr uint32_t k_NUMBER_TEXT = 32;

using vardata_detail::faceOf;

template <class Face>
struct Held {
  Face* p;
  ~Held() {
    if (p) p->Release();
  }
};

// A value's text, in whichever width it comes naturally.
struct Text {
  bool wide = false;
  Narrow narrow;
  Wide wideText;

  Narrow asNarrow() const { return wide ? Narrow(wideText) : narrow; }
  Wide asWide() const { return wide ? wideText : Wide(narrow); }
};

Narrow numberText(double d) {
  char buffer[k_NUMBER_TEXT] = {};
  FormatDouble(0, buffer, sizeof buffer, d);
  return Narrow(buffer);
}

Narrow hexText(double d) {
  // Limited to 0..4294967295 and rounded down; not-a-number counts as 0.
  uint32_t word = 0;
  if (d >= 4294967295.0) {
    word = 0xFFFFFFFFu;
  } else if (d > 0.0) {
    word = static_cast<uint32_t>(std::floor(d));
  }
  Narrow out;
  return ToHexText32(out, word);
}

Wide timeText(const VarData& v) {
  static char16_t const k_UNABLE[] = u"Unable to display time value";
  IVarDataTime* const t = faceOf<IVarDataTime>(v.GetPayload(), IID_IVarDataTime);
  if (!t) return Wide(k_UNABLE);
  Held<IVarDataTime> const hold{t};
  Fixed time{};
  t->GetTime(&time);
  try {
    // The locale's date and time, in UTC, whole seconds.
    return qx::kel::osdep::AbsTimeToString(qx::kel::AbsTime(time), nullptr, nullptr, 0, 0, 0,
                                           nullptr, 0);
  } catch (const qx::kel::exception::Exception&) {
    return Wide(k_UNABLE);
  }
}

Wide dictionaryText(const VarData& v) {
  IVarDataDictionary* const d = faceOf<IVarDataDictionary>(v.GetPayload(), IID_IVarDataDictionary);
  if (!d) return Wide();
  Held<IVarDataDictionary> const hold{d};
  uint32_t const n = d->Describe(nullptr, 0);
  if (n == 0 || n == 0xFFFFFFFFu) return Wide();
  std::vector<char16_t> buffer(std::size_t{n} + 1);
  uint32_t const written = d->Describe(buffer.data(), n + 1);
  return Wide(buffer.data(), written < n ? written : n);
}

Text textOf(const VarData& v) {
  Text t;
  switch (v.Kind()) {
    case VAR_BOOL:
      t.narrow = v.AsBool() ? "on" : "off";
      break;
    case VAR_DOUBLE: {
      double d = 0.0;
      v.GetDouble(d);
      bool const hex = ((v.type >> k_DISPLAY_SHIFT) & k_DISPLAY_MASK) == k_DISPLAY_HEX;
      t.narrow = hex ? hexText(d) : numberText(d);
      break;
    }
    case VAR_UINT64: {
      uint64_t u = 0;
      std::memcpy(&u, v.value, sizeof u);
      ToHexText64(t.narrow, u);
      break;
    }
    case VAR_ABSTIME:
      t.wide = true;
      t.wideText = timeText(v);
      break;
    case VAR_TIMEVALUE:
      t.narrow = numberText(v.AsDouble());
      break;
    case VAR_RAW: {
      const void* data = nullptr;
      uint32_t length = 0;
      v.GetRaw(data, length);
      if (data && length) t.narrow = Narrow(static_cast<const char*>(data), length);
      break;
    }
    case VAR_ANSI:
      t.narrow = v.ToAnsiString();
      break;
    case VAR_UNICODE:
      t.wide = true;
      t.wideText = v.ToWideString();
      break;
    case VAR_DICTIONARY:
      t.wide = true;
      t.wideText = dictionaryText(v);
      break;
    default:
      break;  // no text
  }
  return t;
}

// `v` as a value of kind `kind` (v is of another kind).
VarData converted(const VarData& v, uint32_t kind) {
  uint32_t const target = kind & VAR_KIND_MASK;
  VarData r;
  switch (target) {
    case VAR_BOOL:
      r.SetBool(v.AsBool());
      r.type = kind;
      return r;
    case VAR_DOUBLE:
      r.SetDouble(v.AsDouble());
      r.type = kind;
      return r;
    case VAR_DICTIONARY:
      return VarData(VarData::k_DICTIONARY);
    case VAR_ABSTIME:
    case VAR_TIMEVALUE:
      return VarData(Fixed(v.AsDouble()), target);
    case VAR_FLEXDATA: {
      VarData copy(v);
      IVarDataGuts* const g = NewVarDataFlexDataFromVarData(&copy);
      if (!g) throw std::bad_alloc();
      r.type = VAR_FLEXDATA;
      std::memcpy(r.value, &g, sizeof g);
      return r;
    }
    case VAR_ANSI:
    case VAR_UNICODE:
    case VAR_RAW:
      try {
        Text const t = textOf(v);
        if (target == VAR_UNICODE) return VarData(t.asWide());
        Narrow const n = t.asNarrow();
        if (target == VAR_ANSI) return VarData(n);
        return VarData(static_cast<const void*>(n.c_str()), n.length());
      } catch (const qx::kel::exception::Exception&) {
        // Text that cannot be converted: the empty value of the target kind.
        r.type = target;
        return r;
      }
    default:
      r.type = kind;  // cleared: 8 zero bytes
      return r;
  }
}

}  // namespace

bool VarData::FromFlexData() {
  if (Kind() == VAR_GQVARIANT) {
    qx::kel::osdep::OutputReleaseAssertion("", "VAR_GQVARIANT not supported on RT",
                                           "kovra/kvstatic/vardata", 2702);
    return false;
  }
  if (Kind() != VAR_FLEXDATA) return false;
  IVarDataFlexData2* const f = faceOf<IVarDataFlexData2>(payload(), IID_IVarDataFlexData2);
  if (!f) return false;
  VarData inner;
  int32_t const r = f->GetValue(&inner);
  f->Release();
  if (r < 0) return false;
  Swap(inner);  // the flexible data leaves with `inner`
  return true;
}

void VarData::ChangeType(uint32_t kind) {
  if (Kind() == VAR_FLEXDATA || Kind() == VAR_GQVARIANT) FromFlexData();
  // Converting a value to its own kind would lose it (a text to the empty text, a dictionary
  // to an empty one, a time to the nearest double): it stays as it is.
  if (Kind() == (kind & VAR_KIND_MASK)) return;
  VarData result = converted(*this, kind);
  Swap(result);
}
