// Reading variant values back from their serialised form.
//
// Every count read from the bytes is checked against the bytes that remain before anything is
// allocated or looped over, and nesting is bounded, so hostile input costs at most memory in
// proportion to its own size and a bounded stack.

#include <cstring>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SerializeToBuffer.h"

namespace {

using Cursor = const uint8_t*;
using Fixed = nQXSS100::tFixedPoint128<64u, true>;
using qx::kel::DeserializeFromBuffer;

// The fewest bytes one serialised value can take: its type word.
constexpr std::size_t k_MIN_VALUE_BYTES = 4;

[[noreturn]] void malformed() { throw qx::kel::exception::DeserializationError(); }

// Nesting depth of the values being read on this thread. Flexible data is read by the payload
// library, which calls back into this reader, so the depth is carried past that call.
thread_local uint32_t t_depth = 0;

class Nesting {
 public:
  Nesting() {
    if (t_depth >= VarData::k_MAX_NESTING) malformed();
    ++t_depth;
  }
  ~Nesting() { --t_depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
};

// A count of items of at least `each` bytes, refused when that many cannot follow.
uint32_t readCount(Cursor& c, Cursor end, std::size_t each) {
  uint32_t n = 0;
  DeserializeFromBuffer(n, c, end);
  if (n > qx::kel::RemainingBytes(c, end) / each) malformed();
  return n;
}

void skip(Cursor& c, Cursor end, std::size_t n) {
  if (n > qx::kel::RemainingBytes(c, end)) malformed();
  c += n;
}

void storeScalar(VarData& v, uint32_t type, uint64_t bits) {
  std::memcpy(v.value, &bits, sizeof bits);
  v.type = type;
}

void storeWord(VarData& v, uint32_t type, uint32_t word) {
  std::memset(v.value, 0, sizeof v.value);
  std::memcpy(v.value, &word, sizeof word);
  v.type = type;
}

// Takes over a payload read by the payload library (null: the bytes were not one).
void holdPayload(VarData& v, uint32_t kind, IVarDataGuts* g) {
  if (!g) malformed();
  std::memset(v.value, 0, sizeof v.value);
  std::memcpy(v.value, &g, sizeof g);
  v.type = kind;
}

VarData readValue(Cursor& c, Cursor end, bool compact) {
  Nesting const nesting;
  uint32_t type = 0;
  DeserializeFromBuffer(type, c, end);
  uint32_t const kind = type & VAR_KIND_MASK;

  VarData v;
  v.type = VAR_NULL;
  switch (kind) {
    case VAR_EMPTY:
    case VAR_NULL:
    case VAR_NOVALUE8:
    case VAR_NOVALUE11: {
      uint64_t bits = 0;
      if (!compact) DeserializeFromBuffer(bits, c, end);
      storeScalar(v, type, bits);
      break;
    }
    case VAR_BOOL: {
      uint8_t b = 0;
      DeserializeFromBuffer(b, c, end);
      storeScalar(v, type, b != 0 ? 1 : 0);
      break;
    }
    case VAR_DOUBLE:
    case VAR_NANOSECONDS:
    case VAR_UINT64: {
      uint64_t bits = 0;
      DeserializeFromBuffer(bits, c, end);
      storeScalar(v, type, bits);
      break;
    }
    case VAR_WORD32: {
      uint32_t word = 0;
      if (compact) {
        DeserializeFromBuffer(word, c, end);
      } else {
        uint64_t bits = 0;
        DeserializeFromBuffer(bits, c, end);
        word = static_cast<uint32_t>(bits);
      }
      storeWord(v, type, word);
      break;
    }
    case VAR_ANSI: {
      uint32_t const n = readCount(c, end, 1);
      v = VarData(reinterpret_cast<const char*>(c), n);
      c += n;
      break;
    }
    case VAR_UNICODE: {
      uint32_t const n = readCount(c, end, 2);
      std::vector<char16_t> text(n);
      for (uint32_t i = 0; i < n; ++i) {
        text[i] = static_cast<char16_t>(qx::kel::FromLittleEndian<uint16_t>(c + 2 * std::size_t{i}));
      }
      c += 2 * std::size_t{n};
      v = VarData(text.data(), n);
      break;
    }
    case VAR_RAW: {
      uint32_t const n = readCount(c, end, 1);
      v = VarData(static_cast<const void*>(c), n);
      c += n;
      break;
    }
    case VAR_CELL: {
      uint16_t first = 0, second = 0;
      DeserializeFromBuffer(first, c, end);
      DeserializeFromBuffer(second, c, end);
      VarData const content = readValue(c, end, compact);
      v = VarData(first, second, content);
      break;
    }
    case VAR_DICTIONARY: {
      uint32_t const n = readCount(c, end, 2 * k_MIN_VALUE_BYTES);
      v = VarData(VarData::k_DICTIONARY);
      for (uint32_t i = 0; i < n; ++i) {
        VarData const key = readValue(c, end, compact);
        VarData const entry = readValue(c, end, compact);
        v.SetEntry(key, entry);
      }
      break;
    }
    case VAR_BLOCK3D: {
      uint32_t a = 0, b = 0, d = 0;
      DeserializeFromBuffer(a, c, end);
      DeserializeFromBuffer(b, c, end);
      DeserializeFromBuffer(d, c, end);
      // a x b x d without overflow: each factor is checked against what remains.
      std::size_t const left = qx::kel::RemainingBytes(c, end);
      std::size_t bytes = 0;
      if (a != 0 && b != 0 && d != 0) {
        if (a > left / b) malformed();
        std::size_t const ab = std::size_t{a} * b;
        if (d > left / ab) malformed();
        bytes = ab * d;
      }
      skip(c, end, bytes);
      break;  // the block itself is not kept: VAR_NULL
    }
    case VAR_ABSTIME:
    case VAR_TIMEVALUE: {
      uint32_t w[4] = {};  // least significant word first
      for (uint32_t& word : w) DeserializeFromBuffer(word, c, end);
      v = VarData(Fixed(w[3], w[2], w[1], w[0]), kind);
      break;
    }
    case VAR_GQVARIANT:
      holdPayload(v, kind, DeserializeVarDataGQVariant(&c, end));
      break;
    case VAR_FLEXDATA:
      holdPayload(v, kind, DeserializeVarDataFlexData(&c, end));
      break;
    case VAR_VECTOR: {
      uint32_t const n = readCount(c, end, k_MIN_VALUE_BYTES);
      v.type = VAR_VECTOR;  // without a payload until its first element
      for (uint32_t i = 0; i < n; ++i) v.SetElement(i, readValue(c, end, compact));
      break;
    }
    default:
      malformed();
  }
  return v;
}

// The payload library's way back in, for the value inside flexible data (full form, exactly
// the bytes given).
bool readWrappedValue(const unsigned char* begin, const unsigned char* end, VarData* out) {
  if (!out) return false;
  try {
    Cursor c = begin;
    VarData v = readValue(c, end, false);
    if (c != end) return false;
    out->Swap(v);
    return true;
  } catch (const qx::kel::exception::DeserializationError&) {
    return false;
  }
}

bool installReader() {
  vdguts::SetValueReader(&readWrappedValue);
  return true;
}

// Installed when the module is loaded, so that the payload library can read flexible data
// before any value has been read here.
bool const g_readerInstalled = installReader();

}  // namespace

void VarData::Deserialize(VarData& out, const uint8_t*& cursor, const uint8_t* end, bool compact) {
  static bool const installed = installReader();
  (void)installed;
  (void)g_readerInstalled;
  Cursor c = cursor;
  VarData fresh = readValue(c, end, compact);
  cursor = c;
  out.Swap(fresh);  // the old contents leave with `fresh`
}
