#include "qx/kel/Guid.h"

#include "qx/kel/SerializeToBuffer.h"

namespace qx::kel {

namespace {

int HexValue(char16_t c) noexcept {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads the text form left to right; stops at the first character that does not fit.
class Parser {
 public:
  explicit Parser(char16_t const* text) noexcept : p_(text) {}

  bool ok() const noexcept { return ok_; }

  void expect(char16_t c) noexcept {
    if (ok_ && *p_ == c) {
      ++p_;
    } else {
      ok_ = false;
    }
  }

  uint32_t hex(int digits) noexcept {
    uint32_t v = 0;
    for (int i = 0; i < digits && ok_; ++i) {
      int const d = HexValue(*p_);
      if (d < 0) {
        ok_ = false;
      } else {
        v = (v << 4) | static_cast<uint32_t>(d);
        ++p_;
      }
    }
    return v;
  }

 private:
  char16_t const* p_;
  bool ok_ = true;
};

constexpr char16_t kDigits[] = u"0123456789ABCDEF";

char16_t* PutHex(char16_t* out, uint32_t v, int digits) noexcept {
  for (int i = digits - 1; i >= 0; --i) *out++ = kDigits[(v >> (4 * i)) & 0xFu];
  return out;
}

}  // namespace

Guid::Guid(char16_t const* text, std::size_t length) : Guid() {
  if (length != kTextLength || text == nullptr) exception::Raise<exception::BadGuidString>(guid_where::kLength);
  Parser in(text);
  Guid v;
  in.expect(u'{');
  v.Data1 = in.hex(8);
  in.expect(u'-');
  v.Data2 = static_cast<uint16_t>(in.hex(4));
  in.expect(u'-');
  v.Data3 = static_cast<uint16_t>(in.hex(4));
  in.expect(u'-');
  v.Data4[0] = static_cast<uint8_t>(in.hex(2));
  v.Data4[1] = static_cast<uint8_t>(in.hex(2));
  in.expect(u'-');
  for (int i = 2; i < 8; ++i) v.Data4[i] = static_cast<uint8_t>(in.hex(2));
  in.expect(u'}');
  if (!in.ok()) exception::Raise<exception::BadGuidString>(guid_where::kSyntax);
  *this = v;
}

namespace {
std::size_t Length16(char16_t const* s) noexcept {
  std::size_t n = 0;
  if (s != nullptr)
    while (s[n] != 0) ++n;
  return n;
}
}  // namespace

Guid::Guid(char16_t const* text) : Guid(text != nullptr ? text : u"", Length16(text)) {}

void Guid::toText(char16_t (&out)[kTextLength + 1]) const noexcept {
  char16_t* p = out;
  *p++ = u'{';
  p = PutHex(p, Data1, 8);
  *p++ = u'-';
  p = PutHex(p, Data2, 4);
  *p++ = u'-';
  p = PutHex(p, Data3, 4);
  *p++ = u'-';
  p = PutHex(p, Data4[0], 2);
  p = PutHex(p, Data4[1], 2);
  *p++ = u'-';
  for (int i = 2; i < 8; ++i) p = PutHex(p, Data4[i], 2);
  *p++ = u'}';
  *p = 0;
}

void Guid::serialize(uint8_t*& cursor, uint8_t const* end) const {
  if (RemainingBytes(cursor, end) < kWireSize) throw exception::BufferOverflow();
  StoreLittleEndian(cursor, Data1);
  StoreLittleEndian(cursor + 4, Data2);
  StoreLittleEndian(cursor + 6, Data3);
  for (int i = 0; i < 8; ++i) cursor[8 + i] = Data4[i];
  cursor += kWireSize;
}

void Guid::deserialize(uint8_t const*& cursor, uint8_t const* end) {
  if (RemainingBytes(cursor, end) < kWireSize) throw exception::DeserializationError();
  Data1 = FromLittleEndian<uint32_t>(cursor);
  Data2 = FromLittleEndian<uint16_t>(cursor + 4);
  Data3 = FromLittleEndian<uint16_t>(cursor + 6);
  for (int i = 0; i < 8; ++i) Data4[i] = cursor[8 + i];
  cursor += kWireSize;
}

}  // namespace qx::kel
