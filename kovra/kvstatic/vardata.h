#pragma once
// VarData: a 16-byte variant value {tag, value}. The value is a plain scalar, or, for kinds with
// the payload bit, a pointer to a shared, reference-counted payload object of the variant
// payload library (null is the empty value of that kind). A VarData holds one reference to its
// payload: copies share it, assignment takes the new reference before it drops the old one.
//
// The members the payload library needs (copy, release, the truth value and number of nested
// values) are defined here in the header: that library sits below this one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/guts_interfaces.h"
#include "qx/kel/AbsTime.h"
#include "qx/kel/StringBase.h"

enum : uint32_t {
  VAR_EMPTY = 0,
  VAR_NULL = 1,
  VAR_BOOL = 2,
  VAR_DOUBLE = 3,
  VAR_NANOSECONDS = 4,
  VAR_NOVALUE8 = 8,
  VAR_NOVALUE11 = 11,
  VAR_WORD32 = 13,
  VAR_UINT64 = 17,
  VAR_ANSI = 0x1005,
  VAR_UNICODE = 0x1006,
  VAR_RAW = 0x1009,
  VAR_CELL = 0x100A,
  VAR_DICTIONARY = 0x100C,
  VAR_BLOCK3D = 0x100E,
  VAR_ABSTIME = 0x100F,
  VAR_TIMEVALUE = 0x1010,
  VAR_GQVARIANT = 0x1012,
  VAR_FLEXDATA = 0x1013,
  VAR_VECTOR = 0x3007,
};

constexpr uint32_t VAR_KIND_MASK = 0xFFFF;
constexpr uint32_t VAR_PAYLOAD_BIT = 0x1000;
constexpr uint32_t VAR_CONTAINER_BIT = 0x2000;

// Raised by the typed string accessors (and the dictionary setter) on a kind mismatch.
class TypeErrorException : public std::exception {
 public:
  const char* what() const noexcept override { return "VarData type error"; }
};
class KeyErrorException : public std::exception {
 public:
  const char* what() const noexcept override { return "VarData key error"; }
};
class DeserializationErrorException : public std::exception {
 public:
  const char* what() const noexcept override { return "VarData deserialization error"; }
};

// Days in a count of nanoseconds.
inline double inline_NanosecsToDays(uint64_t nanoseconds) {
  return static_cast<double>(nanoseconds) / 8.64e13;
}

struct VarData {
  // Low 16 bits: the kind; higher bits are carried along (display format and the like).
  uint32_t type;
  // A bool in byte 0, a double, a 64-bit or 32-bit integer, or the payload pointer.
  alignas(8) unsigned char value[8];

  VarData() noexcept : type(VAR_EMPTY), value{} {}
  VarData(const VarData& o) noexcept : type(o.type) {
    std::memcpy(value, o.value, sizeof value);
    if (IVarDataGuts* g = payload()) g->AddRef();
  }
  VarData(VarData&& o) noexcept : type(o.type) {
    std::memcpy(value, o.value, sizeof value);
    o.type = VAR_NULL;
    std::memset(o.value, 0, sizeof o.value);
  }
  VarData& operator=(const VarData& o) noexcept {
    if (this != &o) {
      IVarDataGuts* const old = payload();
      type = o.type;
      std::memcpy(value, o.value, sizeof value);
      if (IVarDataGuts* g = payload()) g->AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  VarData& operator=(VarData&& o) noexcept {
    if (this != &o) {
      IVarDataGuts* const old = payload();
      type = o.type;
      std::memcpy(value, o.value, sizeof value);
      o.type = VAR_NULL;
      std::memset(o.value, 0, sizeof o.value);
      if (old) old->Release();
    }
    return *this;
  }
  ~VarData() {
    if (IVarDataGuts* g = payload()) g->Release();
  }

  // Texts: kind VAR_ANSI / VAR_UNICODE; a null or empty text gives a null payload. A payload
  // that cannot be made raises std::bad_alloc.
  VarData(const char* text);
  VarData(const char16_t* text);
  VarData(const char* text, uint32_t count);
  VarData(const char16_t* text, uint32_t count);
  VarData(const qx::kel::StringBase<char>& text);
  VarData(const qx::kel::StringBase<char16_t>& text);
  // Raw bytes: kind VAR_RAW; no bytes give a null payload.
  VarData(const void* data, uint32_t count);
  // Cell: kind VAR_CELL; (0, 0, a VAR_NULL value) gives a null payload.
  VarData(uint16_t first, uint16_t second, const VarData& content);
  // An empty dictionary: kind VAR_DICTIONARY.
  struct DictionaryTag {};
  static constexpr DictionaryTag k_DICTIONARY{};
  explicit VarData(DictionaryTag);
  // Times: VAR_ABSTIME from an absolute time, VAR_TIMEVALUE from a fixed-point value, or the
  // given time kind; a kind that is not a time kind raises TypeErrorException.
  explicit VarData(const qx::kel::AbsTime& time);
  explicit VarData(const nQXSS100::tFixedPoint128<64u, true>& time);
  VarData(const nQXSS100::tFixedPoint128<64u, true>& time, uint32_t kind);

  // Make the payload first, then replace the value; on failure the value is unchanged.
  VarData& operator=(const char16_t* text);
  VarData& operator=(const char* text);
  void SetRaw(const void* data, uint32_t count);

  // Reads one serialised value at the cursor (the full form, or the compact one that leaves out
  // the unused bytes of value-less kinds and the upper half of a 32-bit word) and replaces `out`
  // with it, the cursor moved past it. A short field, an unknown kind, a count beyond the bytes
  // that remain or nesting deeper than k_MAX_NESTING raises
  // qx::kel::exception::DeserializationError; `out` and the cursor are then untouched.
  static void Deserialize(VarData& out, const uint8_t*& cursor, const uint8_t* end, bool compact);
  // Cells, dictionaries, vectors and flexible data nested inside one another, counting the
  // outermost value: enough for any real value, and a bound on the reader's stack.
  static constexpr uint32_t k_MAX_NESTING = 64;

  // Negative, 0 or positive as this value orders before, with or after `other`: by kind, then
  // by contents. A strict weak ordering: a double that is not a number orders after every
  // number and equals any other that is not. `a`, `b` and `c` are handed to the payloads.
  int32_t Compare(const VarData& other, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) const {
    uint32_t const kx = Kind(), ky = other.Kind();
    if (kx != ky) return static_cast<int32_t>(kx) - static_cast<int32_t>(ky);
    switch (kx) {
      case VAR_EMPTY:
      case VAR_NULL:
      case VAR_NOVALUE8:
      case VAR_NOVALUE11:
        return 0;
      case VAR_BOOL:
        return static_cast<int32_t>(value[0]) - static_cast<int32_t>(other.value[0]);
      case VAR_DOUBLE: {
        double const x = scalar<double>(), y = other.scalar<double>();
        bool const nx = x != x, ny = y != y;
        if (nx || ny) return static_cast<int32_t>(nx) - static_cast<int32_t>(ny);
        return x < y ? -1 : (y < x ? 1 : 0);
      }
      case VAR_NANOSECONDS:
      case VAR_UINT64:
        return order(scalar<uint64_t>(), other.scalar<uint64_t>());
      default:
        break;
    }
    if (!HasPayloadKind()) return order(scalar<uint32_t>(), other.scalar<uint32_t>());
    IVarDataGuts* const gx = payload();
    IVarDataGuts* const gy = other.payload();
    if (gx == gy) return 0;
    if (!gx) return -1;
    if (!gy) return 1;
    return gx->Compare(gy, a, b, c, type);
  }

  // Converts the value in place to `kind` (its low 16 bits select the conversion). A value of
  // that kind already is left as it is; a conversion that cannot be made leaves an empty value
  // of the target kind. std::bad_alloc leaves the value unchanged.
  void ChangeType(uint32_t kind);
  // A flexible-data value becomes the value it wraps (true); any other value stays (false).
  bool FromFlexData();
  // Makes the value a vector (a value that is not one becomes its element 0) and sets element
  // `index`, the elements before it that did not exist being empty values. An index too large
  // for a vector raises qx::kel::exception::OutOfRange.
  void SetElement(uint32_t index, const VarData& element);
  // Sets a dictionary's entry; a value that is not a dictionary raises TypeErrorException.
  void SetEntry(const VarData& key, const VarData& entry);
  // Gives a vector or dictionary payload that another value shares a copy of its own.
  void MakeUnique();
  void Swap(VarData& other) noexcept {
    VarData::swapBytes(*this, other);
  }
  // Raises TypeErrorException unless the kind (low 16 bits) is that of `kind`.
  void CheckType(uint32_t kind) const {
    if (Kind() != (kind & VAR_KIND_MASK)) throw TypeErrorException();
  }

  uint32_t Kind() const { return type & VAR_KIND_MASK; }
  bool HasPayloadKind() const { return (type & VAR_PAYLOAD_BIT) != 0; }
  // The payload without a reference (null for scalar kinds and empty payloads).
  IVarDataGuts* GetPayload() const { return payload(); }

  void Clear() noexcept {
    if (IVarDataGuts* g = payload()) {
      setPayload(nullptr);
      g->Release();
    }
    type = VAR_NULL;
  }
  bool SetBool(bool b) noexcept {
    Clear();
    std::memset(value, 0, sizeof value);
    value[0] = b ? 1 : 0;
    type = VAR_BOOL;
    return b;
  }
  double SetDouble(double d) noexcept {
    Clear();
    std::memcpy(value, &d, sizeof d);
    type = VAR_DOUBLE;
    return d;
  }
  // True when the kind matches; the out parameter is untouched otherwise. Any non-zero stored
  // byte reads as true.
  bool GetBool(bool& b) const noexcept {
    if (Kind() != VAR_BOOL) return false;
    b = value[0] != 0;
    return true;
  }
  bool GetDouble(double& d) const noexcept {
    if (Kind() != VAR_DOUBLE) return false;
    std::memcpy(&d, value, sizeof d);
    return true;
  }

  // Copies of a VAR_ANSI / VAR_UNICODE value's text (empty for a null payload); any other kind
  // raises TypeErrorException.
  qx::kel::StringBase<char> ToAnsiString() const;
  qx::kel::StringBase<char16_t> ToWideString() const;

  // VAR_ANSI only: the text and its length (a null payload gives "" and 0).
  bool GetAnsi(const char*& text, uint32_t& length) const;
  // VAR_RAW only: the bytes and their count (a null payload gives null and 0).
  bool GetRaw(const void*& data, uint32_t& length) const;

  uint32_t Count() const {
    IVarDataGuts* const g = payload();
    if (!g) return 0;
    switch (Kind()) {
      case VAR_ANSI:
      case VAR_UNICODE:
      case VAR_RAW:
      case VAR_DICTIONARY:
      case VAR_VECTOR:
        return g->Count();
      default:
        return 0;
    }
  }

  bool AsBool() const {
    switch (Kind()) {
      case VAR_BOOL:
        return value[0] != 0;
      case VAR_DOUBLE:
        return scalar<double>() != 0.0;
      case VAR_NANOSECONDS:
      case VAR_UINT64:
        return scalar<uint64_t>() != 0;
      case VAR_WORD32:
        return scalar<uint32_t>() != 0;
      default:
        break;
    }
    if (!HasPayloadKind()) return false;
    IVarDataGuts* const g = payload();
    return g ? g->Truth() : false;
  }

  double AsDouble() const {
    switch (Kind()) {
      case VAR_BOOL:
        return value[0] != 0 ? 1.0 : 0.0;
      case VAR_DOUBLE:
        return scalar<double>();
      case VAR_NANOSECONDS:
        return inline_NanosecsToDays(scalar<uint64_t>());
      case VAR_UINT64:
        return static_cast<double>(scalar<uint64_t>());
      default:
        break;
    }
    if (!HasPayloadKind()) return 0.0;
    IVarDataGuts* const g = payload();
    return g ? g->Number() : 0.0;
  }

 private:
  IVarDataGuts* payload() const {
    if (!HasPayloadKind()) return nullptr;
    IVarDataGuts* g = nullptr;
    std::memcpy(&g, value, sizeof g);
    return g;
  }
  void setPayload(IVarDataGuts* g) {
    std::memset(value, 0, sizeof value);
    std::memcpy(value, &g, sizeof g);
  }
  template <class T>
  T scalar() const {
    T t;
    std::memcpy(&t, value, sizeof t);
    return t;
  }
  template <class T>
  static int32_t order(T x, T y) {
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  static void swapBytes(VarData& x, VarData& y) noexcept {
    uint32_t const t = x.type;
    unsigned char v[sizeof x.value];
    std::memcpy(v, x.value, sizeof v);
    x.type = y.type;
    std::memcpy(x.value, y.value, sizeof v);
    y.type = t;
    std::memcpy(y.value, v, sizeof v);
  }
  // Takes over the one reference of `g` under `kind`, releasing what was held.
  void adopt(uint32_t kind, IVarDataGuts* g) noexcept;
};

// The controller's layout is {tag, 8 value bytes} in 16 bytes; a pointer fills all 8 bytes here.
static_assert(sizeof(VarData) == 16, "VarData must stay 16 bytes");
static_assert(offsetof(VarData, value) == 8, "VarData value must start at byte 8");
