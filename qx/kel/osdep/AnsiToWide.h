#pragma once
// Narrow (code-page) text to 16-bit wide text.
//
// With the platform's "MultiByteToWideChar" present it does the work for the default code page;
// without it each byte becomes the character of the same value, and only the locale names "" and
// "US-ASCII" are accepted. Nothing is terminated; failures raise before destEnd is moved.

#include <cstdint>

namespace qx::kel::osdep {

// Characters that [first, last) converts to.
std::uint32_t AnsiToWideLength(const char* first, const char* last, const char* localeName);

// Converts [first, last) into [dest, destEnd); moves destEnd behind the characters written and
// answers their number.
std::uint32_t AnsiToWide(const char* first, const char* last, const char* localeName, char16_t* dest,
                         char16_t*& destEnd);

}  // namespace qx::kel::osdep
