#pragma once
// Encoding of 16-bit wide text as UTF-8.

#include <cstdint>

namespace qx::kel {

// UTF-8 byte count of [first, last); the sum stops at the last character that keeps it within
// maxBytes. A null range counts 0. Raises nothing.
std::uint32_t Utf8Length(const char16_t* first, const char16_t* last, std::uint32_t maxBytes);

// Encodes [first, last) into [destFirst, destLast) and answers the bytes written. The whole
// source must fit: otherwise BufferOverflow, with the characters that did fit already written.
// A null or reversed destination raises InvalidArgument; a null source writes nothing.
// Nothing is terminated.
std::uint32_t WideToUtf8(const char16_t* first, const char16_t* last, std::uint8_t* destFirst,
                         std::uint8_t* destLast);

// Allocating form: a new[] array holding the UTF-8 form of [first, last) and a terminating 0
// byte (a null first gives an empty array). The caller frees it with delete[].
std::uint8_t* WideToUtf8(const char16_t* first, const char16_t* last);

}  // namespace qx::kel
