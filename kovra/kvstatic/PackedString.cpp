#include "kovra/kvstatic/PackedString.h"

#include <cstring>
#include <utility>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/StringBase.h"

namespace {

constexpr uint8_t k_WIDE_BIT = 0x02;

// Size class of a first byte: its bits 2..4.
uint32_t HeaderSizeOfFirstByte(uint8_t b) {
    if ((b & 0x04) == 0) return 1;
    if ((b & 0x08) == 0) return 2;
    if ((b & 0x10) == 0) return 4;
    return 0;
}

uint32_t TerminatorSize(bool wide) { return wide ? 2u : 1u; }

// Byte length read from a header already known to be valid and wholly available.
uint32_t LengthFromHeader(const uint8_t* p, uint32_t headerSize) {
    switch (headerSize) {
    case 1:
        return uint32_t(p[0]) >> 3;
    case 2:
        return uint32_t(qx::kel::FromLittleEndian<uint16_t>(p)) >> 4;
    default:
        return qx::kel::FromLittleEndian<uint32_t>(p) >> 5;
    }
}

// Decodes byteLength bytes of characters into a new zero-terminated wide array.
char16_t* Decode(const uint8_t* chars, uint32_t byteLength, bool wide) {
    if (wide) {
        uint32_t n = byteLength / 2;  // an odd last byte belongs to no character
        char16_t* out = new char16_t[n + 1];
        qx::kel::ConvertWideFromLittleEndian(chars, out, n);
        out[n] = 0;
        return out;
    }
    char16_t* out = new char16_t[byteLength + 1];
    for (uint32_t i = 0; i < byteLength; ++i) out[i] = chars[i];
    out[byteLength] = 0;
    return out;
}

// A narrow copy of a zero-terminated wide text when every character is at most 255, else null
// (without allocating).
char* NarrowCString(const char16_t* text) {
    size_t n = 0;
    for (; text[n] != 0; ++n)
        if (text[n] > 0xFF) return nullptr;
    char* out = new char[n + 1];
    for (size_t i = 0; i < n; ++i) out[i] = char(uint8_t(text[i]));
    out[n] = 0;
    return out;
}

}  // namespace

bool PackedString::IsValid(const uint8_t* p, uint32_t available) {
    return p != nullptr && available != 0 && HeaderSizeOfFirstByte(p[0]) != 0;
}

bool PackedString::IsWide(const uint8_t* p, uint32_t available) {
    return p != nullptr && available != 0 && (p[0] & k_WIDE_BIT) != 0;
}

uint32_t PackedString::HeaderSize(const uint8_t* p, uint32_t available) {
    if (!IsValid(p, available)) return 0;
    uint32_t h = HeaderSizeOfFirstByte(p[0]);
    return h <= available ? h : 0;
}

uint32_t PackedString::ByteLength(const uint8_t* p, uint32_t available) {
    uint32_t h = HeaderSize(p, available);
    return h == 0 ? 0 : LengthFromHeader(p, h);
}

uint32_t PackedString::EncodedSizeOf(const uint8_t* p, uint32_t available) {
    uint32_t h = HeaderSize(p, available);
    if (h == 0) return 0;
    // At most 4 + (2^27 - 1) + 2: no overflow.
    uint32_t size = h + LengthFromHeader(p, h) + TerminatorSize((p[0] & k_WIDE_BIT) != 0);
    return size <= available ? size : 0;
}

char16_t* PackedString::ToWide(const uint8_t* p, uint32_t available) {
    if (EncodedSizeOf(p, available) == 0) return nullptr;
    uint32_t h = HeaderSizeOfFirstByte(p[0]);
    uint32_t length = LengthFromHeader(p, h);
    if (length == 0) return nullptr;
    return Decode(p + h, length, (p[0] & k_WIDE_BIT) != 0);
}

PackedString::PackedString(const char16_t* text) { *this = text; }

PackedString::PackedString(const uint8_t* p, uint32_t available) {
    uint32_t size = EncodedSizeOf(p, available);
    if (size == 0 || ByteLength(p, available) == 0) return;
    encoded_ = new uint8_t[size];
    std::memcpy(encoded_, p, size);
}

PackedString::PackedString(const PackedString& other) {
    if (other.encoded_ == nullptr) return;
    uint32_t size = other.EncodedSize();
    encoded_ = new uint8_t[size];
    std::memcpy(encoded_, other.encoded_, size);
}

PackedString::PackedString(PackedString&& other) noexcept
    : encoded_(std::exchange(other.encoded_, nullptr)) {}

PackedString& PackedString::operator=(const PackedString& other) {
    if (this != &other) {
        PackedString copy(other);
        std::swap(encoded_, copy.encoded_);
    }
    return *this;
}

PackedString& PackedString::operator=(PackedString&& other) noexcept {
    if (this != &other) {
        Reset();
        encoded_ = std::exchange(other.encoded_, nullptr);
    }
    return *this;
}

PackedString::~PackedString() { Reset(); }

void PackedString::Reset() noexcept {
    delete[] encoded_;
    encoded_ = nullptr;
}

PackedString& PackedString::operator=(const char16_t* text) {
    Reset();
    if (text == nullptr || text[0] == 0) return *this;
    char* narrow = NarrowCString(text);
    if (narrow == nullptr) {
        EncodeCString(text, true);
        return *this;
    }
    try {
        EncodeCString(narrow, false);
    } catch (...) {
        delete[] narrow;
        throw;
    }
    delete[] narrow;
    return *this;
}

PackedString& PackedString::operator=(const char* text) {
    Reset();
    if (text != nullptr && text[0] != 0) EncodeCString(text, false);
    return *this;
}

void PackedString::EncodeCString(const void* text, bool wide) {
    uint64_t count = 0;
    if (wide) {
        const char16_t* t = static_cast<const char16_t*>(text);
        while (t[count] != 0) ++count;
    } else {
        count = std::strlen(static_cast<const char*>(text));
    }
    Encode(text, wide, count);
}

void PackedString::Encode(const void* chars, bool wide, uint64_t count) {
    Reset();
    uint64_t length = wide ? 2 * count : count;
    if (length >= k_MAX_BYTE_LENGTH) {
        // Sending it as the empty string would silently change what the peer is asked for.
        throw qx::kel::exception::OutOfRange();
    }
    uint32_t l = uint32_t(length);
    uint32_t h = l < 32 ? 1 : l < 4096 ? 2 : 4;
    uint32_t header = l < 32 ? l << 3 : l < 4096 ? (l << 4) | 0x04 : (l << 5) | 0x0C;
    if (wide) header |= k_WIDE_BIT;
    uint32_t size = h + l + TerminatorSize(wide);
    uint8_t* out = new uint8_t[size];
    for (uint32_t i = 0; i < h; ++i) out[i] = uint8_t(header >> (8 * i));
    if (wide) {
        const char16_t* w = static_cast<const char16_t*>(chars);
        qx::kel::ConvertWideToLittleEndian(w, out + h, uint32_t(count));
        out[h + l] = 0;
        out[h + l + 1] = 0;
    } else {
        std::memcpy(out + h, chars, l);
        out[h + l] = 0;
    }
    encoded_ = out;
}

uint32_t PackedString::Length() const {
    if (encoded_ == nullptr) return 0;
    uint32_t l = LengthFromHeader(encoded_, HeaderSizeOfFirstByte(encoded_[0]));
    return (encoded_[0] & k_WIDE_BIT) ? l / 2 : l;
}

uint32_t PackedString::EncodedSize() const {
    if (encoded_ == nullptr) return 2;
    uint32_t h = HeaderSizeOfFirstByte(encoded_[0]);
    return h + LengthFromHeader(encoded_, h) + TerminatorSize((encoded_[0] & k_WIDE_BIT) != 0);
}

char16_t* PackedString::ToWide() const {
    if (encoded_ == nullptr) return nullptr;
    return ToWide(encoded_, EncodedSize());
}

void PackedString::AppendTo(qx::kel::AutoBuffer& buffer) const {
    static const uint8_t k_empty[2] = {0, 0};
    if (encoded_ == nullptr)
        buffer.append(k_empty, 2);
    else
        buffer.append(encoded_, EncodedSize());
}
