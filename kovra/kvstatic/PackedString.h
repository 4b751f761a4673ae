#pragma once

#include <cstdint>

namespace qx::kel {
class AutoBuffer;
}

// Compact, self-delimiting text as it travels inside the extended part of a connect request:
// a 1-, 2- or 4-byte little-endian header holding the byte length of the characters, the
// characters (one byte each when every character fits in eight bits, else 16-bit little-endian
// code units), then a one- or two-byte terminator.
//
// Header bits, from the least significant: bit 0 is always 0, bit 1 marks the wide form, bits
// 2..4 tell the size class (x0: one byte, L in bits 3..7; 01: two bytes, L in bits 4..15;
// 011: four bytes, L in bits 5..31; 111: invalid).
//
// The static operations work on encoded bytes where they lie, typically inside a received
// datagram. Each takes the first header byte and the number of bytes available from there, and
// never looks beyond them, so a reader needs no bounds check of its own. Reading a string at p
// with n bytes left: IsValid false means a malformed header (or no byte at all); else
// EncodedSizeOf 0 means the string runs past the end; else ByteLength 0 means an empty string;
// else ToWide decodes it (or the (p, n) constructor keeps an owned copy), and the reader steps
// on by EncodedSizeOf.
class PackedString {
public:
    // Texts whose characters take this many bytes or more cannot be encoded.
    static constexpr uint32_t k_MAX_BYTE_LENGTH = 134217728u;  // 2^27

    // True when the first byte starts a well-formed header. False for a null pointer, no
    // bytes, or the reserved size class. Says nothing yet about whether the rest fits.
    static bool IsValid(const uint8_t* p, uint32_t available);
    // The wide-form flag of the first byte; false when there is no byte.
    static bool IsWide(const uint8_t* p, uint32_t available);
    // 1, 2 or 4; 0 when the header is invalid or not all of it is available.
    static uint32_t HeaderSize(const uint8_t* p, uint32_t available);
    // Byte length of the characters (terminator excluded); 0 when HeaderSize is 0.
    static uint32_t ByteLength(const uint8_t* p, uint32_t available);
    // Header, characters and terminator: the bytes the string occupies. 0 when the header is
    // invalid or the string runs past the bytes available. A valid header with no characters
    // still has its true size (04 00 00 is three bytes), so a reader steps over it whole.
    static uint32_t EncodedSizeOf(const uint8_t* p, uint32_t available);
    // New zero-terminated array of the characters (free with delete[]); null when
    // EncodedSizeOf is 0 or there are no characters. The terminator bytes are not examined.
    static char16_t* ToWide(const uint8_t* p, uint32_t available);

    PackedString() noexcept = default;
    // Encodes up to the terminating zero; null or empty text gives the null string.
    // Raises qx::kel::exception::OutOfRange when the text is too long to encode.
    explicit PackedString(const char16_t* text);
    // Owned copy of the encoded string at p; null when it is invalid, empty or does not fit in
    // the bytes available.
    PackedString(const uint8_t* p, uint32_t available);
    PackedString(const PackedString& other);
    PackedString(PackedString&& other) noexcept;
    PackedString& operator=(const PackedString& other);
    PackedString& operator=(PackedString&& other) noexcept;
    ~PackedString();

    // Narrow form when every character is at most 255, else wide. The old encoding is dropped
    // first, so a failure leaves the string null.
    PackedString& operator=(const char16_t* text);
    // The bytes as they are, in the narrow form.
    PackedString& operator=(const char* text);

    // Number of characters; 0 for the null string.
    uint32_t Length() const;
    // Bytes on the wire: 2 for the null string (it travels as 00 00).
    uint32_t EncodedSize() const;
    // New zero-terminated array of the characters (free with delete[]); null for the null
    // string.
    char16_t* ToWide() const;
    // Appends the EncodedSize bytes of the wire form.
    void AppendTo(qx::kel::AutoBuffer& buffer) const;

    bool IsNull() const { return encoded_ == nullptr; }

private:
    // Replaces the encoding by that of count characters (bytes, or 16-bit units when wide).
    void Encode(const void* chars, bool wide, uint64_t count);
    void EncodeCString(const void* text, bool wide);
    void Reset() noexcept;

    uint8_t* encoded_ = nullptr;
};
