#pragma once
// Short password hashes kept by security tokens.
//
// These hashes are a compatibility format shared with existing peers and stored tokens, not a
// protection for real passwords: schemes 0..2 are unsalted-per-user checksums and scheme 3 is
// the traditional DES-based crypt(3). Credentials are verified by the security domain.
//
// Scheme < 2  legacy: PJW hash of the upper-cased password, written as a little-endian double.
// Scheme 2    CRC-32 and PJW over "_copper_lanterns_" + password + user, upper-cased (8 bytes).
// Scheme 3    crypt(3); the two salt characters are read from the first two output bytes.
// Scheme > 3  writes nothing.
#include <cstdint>

// Output length 0 means 8. Every scheme that writes first zeroes outLen bytes.
void HashPassword2(unsigned char* out, uint32_t outLen, char16_t const* user,
                   char16_t const* password, int32_t scheme);
void HashPassword(unsigned char* out, char16_t const* user, char16_t const* password,
                  int32_t scheme);

namespace hashpw {
// The schemes on the narrow bytes the wide texts convert to (both 0-terminated).
void HashPasswordNarrow(unsigned char* out, uint32_t outLen, char const* user,
                        char const* password, int32_t scheme);
// Traditional crypt(3): 13 characters plus a terminator into result[14].
void fcrypt(char const* key, char const* salt, char result[14]);
}  // namespace hashpw
