#pragma once
// 16-bit wide text to narrow (code-page) text.
//
// With the platform's "WideCharToMultiByte" present it does the work for the default code page;
// without it each character up to 0xFF becomes the byte of the same value and every other one
// "?", and only the locale names "" and "US-ASCII" are accepted. Nothing is terminated; failures
// raise before destEnd is moved.

#include <cstdint>

namespace qx::kel::osdep {

// Bytes that [first, last) converts to.
std::uint32_t WideToAnsiLength(const char16_t* first, const char16_t* last, const char* localeName);

// Converts [first, last) into [dest, destEnd); moves destEnd behind the bytes written and
// answers their number.
std::uint32_t WideToAnsi(const char16_t* first, const char16_t* last, const char* localeName, char* dest,
                         char*& destEnd);

}  // namespace qx::kel::osdep
