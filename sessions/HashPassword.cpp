#include "sessions/HashPassword.h"
#include "platform/module_static.h"

#include <string.h>

#include <cstring>

#include "qx/kel/CRC.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/StringBase.h"

namespace {

// The fixed numbers of schemes 2 and below. They decide which stored hashes match, so they are
// the same in every build.
constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
constexpr uint32_t kLegacyPjwStart = 0;
constexpr double kLegacyAdded = 0.0;
constexpr double kLegacyDivisor = 1.0;
constexpr char kSalt[] = "_copper_lanterns_";

// Upper-casing is ASCII a..z only, whatever the process's locale.
unsigned char upper(unsigned char b) { return (b >= 'a' && b <= 'z') ? b - ('a' - 'A') : b; }

uint32_t pjwStep(uint32_t h, unsigned char b) {
  h = (h << 4) + b;
  uint32_t g = h & 0xF0000000u;
  if (g != 0) h = h ^ (g >> 24) ^ g;
  return h;
}

void scheme2(unsigned char* out, uint32_t len, char const* user, char const* password) {
  size_t const nSalt = sizeof(kSalt) - 1, nPw = std::strlen(password), nUser = std::strlen(user);
  uint32_t reg = kCrcStart;
  auto forEach = [&](auto&& f) {
    for (size_t i = 0; i < nSalt; ++i) f(upper(static_cast<unsigned char>(kSalt[i])));
    for (size_t i = 0; i < nPw; ++i) f(upper(static_cast<unsigned char>(password[i])));
    for (size_t i = 0; i < nUser; ++i) f(upper(static_cast<unsigned char>(user[i])));
  };
  forEach([&](unsigned char b) { reg = qx::kel::CRC<uint32_t>::update(reg, b); });
  uint32_t const c = ~reg;
  uint32_t h = c;
  forEach([&](unsigned char b) { h = pjwStep(h, b); });
  auto byte = [](uint32_t v, int i) { return static_cast<unsigned char>(v >> (8 * i)); };
  unsigned char const r[8] = {byte(h, 3), byte(c, 2), byte(h, 1), byte(c, 3),
                              byte(h, 0), byte(c, 1), byte(h, 2), byte(c, 0)};
  std::memset(out, 0, len);
  std::memcpy(out, r, len < 8 ? len : 8);
}

void legacy(unsigned char* out, uint32_t len, char const* password) {
  uint32_t h = kLegacyPjwStart;
  for (char const* p = password; *p; ++p) h = pjwStep(h, upper(static_cast<unsigned char>(*p)));
  double const d = kLegacyAdded + static_cast<double>(h) / kLegacyDivisor;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  unsigned char r[8];
  qx::kel::StoreLittleEndian(r, bits);
  std::memset(out, 0, len);
  std::memcpy(out, r, len < 8 ? len : 8);
}

// ---- DES-based crypt(3) ------------------------------------------------------------------
// Bit positions in the tables below count from 1 at the most significant bit, as the DES
// standard writes them.

constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
constexpr unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                   38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                   36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                   34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
                                  8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                                  16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
                                  24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3, 4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2, 12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1, 2,  8, 5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1, 7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0, 15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3, 4,  14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8, 13, 3,  12, 9,  7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Process-wide state, guarded by the scheme's lock: the combined S-box/P tables (the S-box
// value of a 6-bit input, already placed by P into the 32-bit round output), built once.
struct CryptTables {
  bool built = false;
  uint32_t sp[8][64];
};
CryptTables g_tables;

// One S-box entry: the outer bits (first and last) pick the row, the inner four the column.
unsigned lookupS(int box, unsigned six) {
  unsigned const row = ((six >> 4) & 2u) | (six & 1u);
  unsigned const col = (six >> 1) & 0xFu;
  return kS[box][row * 16 + col];
}

void init() {
  for (int box = 0; box < 8; ++box) {
    for (unsigned six = 0; six < 64; ++six) {
      uint32_t const s4 = lookupS(box, six);
      // The four S-box bits sit at positions 4*box+1 .. 4*box+4 of the round output before P.
      uint32_t const pre = s4 << (28 - 4 * box);
      uint32_t post = 0;
      for (int i = 0; i < 32; ++i)
        if ((pre >> (32 - kP[i])) & 1u) post |= 1u << (31 - i);
      g_tables.sp[box][six] = post;
    }
  }
  g_tables.built = true;
}

// The sixteen 48-bit round keys from the 64-bit key.
void fsetkey(uint64_t key, uint64_t subkeys[16]) {
  uint32_t c = 0, d = 0;  // 28 bits each
  for (int i = 0; i < 28; ++i) {
    c = (c << 1) | static_cast<uint32_t>((key >> (64 - kPC1[i])) & 1u);
    d = (d << 1) | static_cast<uint32_t>((key >> (64 - kPC1[i + 28])) & 1u);
  }
  for (int r = 0; r < 16; ++r) {
    for (int s = 0; s < kShifts[r]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFFu;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFFu;
    }
    uint64_t const cd = (static_cast<uint64_t>(c) << 28) | d;  // 56 bits
    uint64_t k = 0;
    for (int i = 0; i < 48; ++i) k = (k << 1) | ((cd >> (56 - kPC2[i])) & 1u);
    subkeys[r] = k;
  }
}

uint64_t permute64(uint64_t v, unsigned char const* table) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r = (r << 1) | ((v >> (64 - table[i])) & 1u);
  return r;
}

char alphabet(unsigned v) {
  static constexpr char kAlpha[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return kAlpha[v & 63u];
}

unsigned saltBits(unsigned char c) {
  int v = c;
  if (v > 'Z') v -= 6;
  if (v > '9') v -= 7;
  v -= '.';
  return static_cast<unsigned>(v) & 63u;
}

}  // namespace

namespace hashpw {

void fcrypt(char const* key, char const* salt, char result[14]) {
  if (!g_tables.built) init();

  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned char const ch = *key ? static_cast<unsigned char>(*key++) : 0;
    k |= static_cast<uint64_t>((ch & 0x7Fu) << 1) << (56 - 8 * i);
  }
  uint64_t subkeys[16];
  fsetkey(k, subkeys);

  // The salt swaps expansion bits i and i + 24 for each of its set bits i.
  unsigned char e[48];
  std::memcpy(e, kE, sizeof e);
  unsigned char const s0 = static_cast<unsigned char>(salt[0]);
  unsigned char const s1 = static_cast<unsigned char>(salt[1]);
  unsigned const salt12 = saltBits(s0) | (saltBits(s1) << 6);
  for (int i = 0; i < 12; ++i)
    if ((salt12 >> i) & 1u) std::swap(e[i], e[i + 24]);

  uint64_t block = permute64(0, kIP);
  uint32_t l = static_cast<uint32_t>(block >> 32), r = static_cast<uint32_t>(block);
  for (int iter = 0; iter < 25; ++iter) {
    for (int round = 0; round < 16; ++round) {
      uint64_t x = 0;
      for (int i = 0; i < 48; ++i) x = (x << 1) | ((r >> (32 - e[i])) & 1u);
      x ^= subkeys[round];
      uint32_t f = 0;
      for (int box = 0; box < 8; ++box)
        f |= g_tables.sp[box][(x >> (42 - 6 * box)) & 63u];
      uint32_t const nl = r;
      r = l ^ f;
      l = nl;
    }
    std::swap(l, r);  // undo the last round's exchange
  }
  block = permute64((static_cast<uint64_t>(l) << 32) | r, kFP);

  result[0] = static_cast<char>(s0);
  result[1] = static_cast<char>(s1 ? s1 : s0);
  for (int i = 0; i < 11; ++i) {
    int const shift = 58 - 6 * i;  // the 64 bits followed by two zero bits
    unsigned const v = shift >= 0 ? static_cast<unsigned>(block >> shift) & 63u
                                  : static_cast<unsigned>(block << -shift) & 63u;
    result[2 + i] = alphabet(v);
  }
  result[13] = 0;
}

void HashPasswordNarrow(unsigned char* out, uint32_t outLen, char const* user,
                        char const* password, int32_t scheme) {
  uint32_t const len = outLen == 0 ? 8 : outLen;
  if (scheme > 3) return;
  if (scheme == 2) return scheme2(out, len, user, password);
  if (scheme < 2) return legacy(out, len, password);

  // The lock is made on the first scheme-3 call (a function-local static is made once, safely).
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> cs;
  qx::kel::CriticalSectionLock hold(*cs);
  char const salt[2] = {static_cast<char>(out[0]), static_cast<char>(out[1])};
  char text[14];
  fcrypt(password, salt, text);
  std::memset(out, 0, len);
  std::memcpy(out, text, len < 13 ? len : 13);
}

}  // namespace hashpw

void HashPassword2(unsigned char* out, uint32_t outLen, char16_t const* user,
                   char16_t const* password, int32_t scheme) {
  // Both texts go through the foundation's wide-to-narrow conversion before any scheme sees them.
  qx::kel::NarrowString const narrowUser(user);
  qx::kel::NarrowString narrowPassword(password);
  hashpw::HashPasswordNarrow(out, outLen, narrowUser.c_str(), narrowPassword.c_str(), scheme);
  explicit_bzero(narrowPassword.begin(), narrowPassword.length());  // no copy of the secret stays
}

void HashPassword(unsigned char* out, char16_t const* user, char16_t const* password,
                  int32_t scheme) {
  HashPassword2(out, 0, user, password, scheme);
}
