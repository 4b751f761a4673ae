#pragma once
// Decoding of UTF-8 into 16-bit wide text.
//
// Only the 1-, 2- and 3-byte forms that 16-bit characters need are accepted; overlong forms,
// 4-byte and longer forms, stray continuation bytes and forms cut off by the end of the range
// raise InvalidSequence. Surrogates are neither paired nor checked: each one travels as its own
// 3-byte form. No byte at or beyond the end of a range is ever read.

#include <cstdint>

namespace qx::kel {

// Number of characters that [first, last) encodes. A null range counts 0.
std::uint32_t Utf8CharacterCount(const std::uint8_t* first, const std::uint8_t* last);

// Decodes [first, last) into [destFirst, destLast) and answers the characters written. The whole
// source must be consumed: otherwise BufferOverflow. A null or reversed destination raises
// InvalidArgument; a null source decodes nothing. Nothing is terminated.
std::uint32_t Utf8ToWide(const std::uint8_t* first, const std::uint8_t* last, char16_t* destFirst,
                         char16_t* destLast);

// Allocating form: a new[] array of the decoded characters and a terminating 0 (a null first
// gives an empty array). The caller frees it with delete[].
char16_t* Utf8ToWide(const std::uint8_t* first, const std::uint8_t* last);

}  // namespace qx::kel
