// ctest: threaded
#include "sessions/HashPassword.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using hashpw::HashPasswordNarrow;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hash(char const* user, char const* pw, int32_t scheme, uint32_t len,
           unsigned char fill = 0xAA) {
  Bytes out(len == 0 ? 8 : (len < 2 ? 2 : len), fill);
  HashPasswordNarrow(out.data(), len, user, pw, scheme);
  return out;
}

// Values from tests/sessions/gen_hash_vectors.py, which computes them from the definitions.
struct Scheme2Case {
  char const* user;
  char const* pw;
  std::array<unsigned char, 8> expect;
};
constexpr Scheme2Case kScheme2[] = {
    {"", "", {0x0D, 0xD8, 0x3B, 0x8D, 0xEF, 0xC5, 0x33, 0xA8}},
    {"admin", "secret", {0x08, 0xC9, 0x35, 0x88, 0x0E, 0xC8, 0x30, 0x72}},
    {"(nobody)", "", {0x0E, 0x01, 0xBA, 0x4A, 0x89, 0xAE, 0x7C, 0x4C}},
    {"Operator", "Pa55word!", {0x06, 0xF0, 0x30, 0xF2, 0x12, 0xC0, 0xE2, 0x2C}},
};

TEST(HashPassword, Scheme2Vectors) {
  for (auto const& c : kScheme2) {
    Bytes const got = hash(c.user, c.pw, 2, 0);
    EXPECT_EQ(got, Bytes(c.expect.begin(), c.expect.end())) << c.user << "/" << c.pw;
  }
}

TEST(HashPassword, Scheme2FoldsCaseAndCountsOnlyTheConcatenation) {
  EXPECT_EQ(hash("ADMIN", "SeCrEt", 2, 0), hash("admin", "secret", 2, 0));
  // Moving characters from the start of the user name to the end of the password.
  EXPECT_EQ(hash("min", "secretad", 2, 0), hash("admin", "secret", 2, 0));
  EXPECT_NE(hash("admin", "secreu", 2, 0), hash("admin", "secret", 2, 0));
}

TEST(HashPassword, OutputLengths) {
  Bytes const eight = hash("admin", "secret", 2, 8);
  EXPECT_EQ(hash("admin", "secret", 2, 0), eight);
  Bytes twenty = hash("admin", "secret", 2, 20);
  EXPECT_TRUE(std::equal(eight.begin(), eight.end(), twenty.begin()));
  EXPECT_EQ(Bytes(twenty.begin() + 8, twenty.end()), Bytes(12, 0));
  Bytes four(8, 0xAA);
  HashPasswordNarrow(four.data(), 4, "admin", "secret", 2);
  EXPECT_TRUE(std::equal(four.begin(), four.begin() + 4, eight.begin()));
  EXPECT_EQ(Bytes(four.begin() + 4, four.end()), Bytes(4, 0xAA));  // nothing past the length
}

struct LegacyCase {
  char const* pw;
  std::array<unsigned char, 8> expect;
};
constexpr LegacyCase kLegacy[] = {
    {"", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"secret", {0x00, 0x00, 0x00, 0x90, 0x1A, 0xE6, 0x95, 0x41}},
    {"Pa55word!", {0x00, 0x00, 0x00, 0x42, 0x24, 0x58, 0xA1, 0x41}},
    {"a much longer password than eight", {0x00, 0x00, 0x00, 0x80, 0xFC, 0x13, 0x6F, 0x41}},
};

TEST(HashPassword, LegacySchemesIgnoreUserAndCase) {
  for (auto const& c : kLegacy) {
    for (int32_t scheme : {-1, 0, 1}) {
      EXPECT_EQ(hash("anyone", c.pw, scheme, 0), Bytes(c.expect.begin(), c.expect.end()))
          << c.pw << " scheme " << scheme;
    }
  }
  EXPECT_EQ(hash("x", "SECRET", 0, 0), hash("y", "secret", 0, 0));
  // Length 4: the four least significant bytes of the double.
  Bytes four(4, 0xAA);
  HashPasswordNarrow(four.data(), 4, "", "secret", 0);
  EXPECT_EQ(four, Bytes({0x00, 0x00, 0x00, 0x90}));
}

TEST(HashPassword, SchemeAboveThreeWritesNothing) {
  EXPECT_EQ(hash("admin", "secret", 5, 8, 0x5A), Bytes(8, 0x5A));
}

// Results of the system's traditional crypt(3) for these keys and salts.
struct CryptCase {
  char const* salt;
  char const* pw;
  char const* expect;
};
constexpr CryptCase kCrypt[] = {
    {"ab", "password", "abJnggxhB/yWI"},      {"ab", "", "abmF1QH4PEr.E"},
    {"ab", "Secret12345", "abwxqTFirElb6"},   {"ab", "A", "abcwkuZdL5N8o"},
    {"ab", "longerthan8chars", "abNyxOnyxSgjw"}, {"ab", "x\xE2\x82\xACy", "ab/i8xY.XAq5E"},
    {"..", "password", "..UZoIyj/Hy/c"},      {"..", "", "..X8NBuQ4l6uQ"},
    {"zz", "password", "zzXUHfURnGg8I"},      {"zz", "Secret12345", "zzWeE8h/vzygA"},
    {"a.", "password", "a.Av8awQ0AsR6"},      {"a.", "A", "a.VmCUQ6ckcO."},
    {"/9", "password", "/9qua3Q0m0i3o"},      {"/9", "longerthan8chars", "/9lKBrVh0bSJY"},
};

TEST(HashPassword, Scheme3MatchesCrypt) {
  for (auto const& c : kCrypt) {
    Bytes out(14, 0xAA);
    out[0] = static_cast<unsigned char>(c.salt[0]);
    out[1] = static_cast<unsigned char>(c.salt[1]);
    HashPasswordNarrow(out.data(), 14, "ignored", c.pw, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data())), c.expect) << c.pw;
    EXPECT_EQ(out[13], 0);
  }
}

TEST(HashPassword, Scheme3CutsToLengthAndTellsCaseApart) {
  Bytes eight = {'a', 'b', 0, 0, 0, 0, 0, 0};
  HashPasswordNarrow(eight.data(), 8, "", "password", 3);
  EXPECT_EQ(std::string(eight.begin(), eight.end()), "abJnggxh");

  Bytes upper = {'a', 'b', 0, 0, 0, 0, 0, 0};
  HashPasswordNarrow(upper.data(), 8, "", "PASSWORD", 3);
  EXPECT_NE(upper, eight);
}

TEST(HashPassword, Scheme3SecondSaltByteZeroRepeatsTheFirst) {
  Bytes out(14, 0);
  out[0] = 'a';
  HashPasswordNarrow(out.data(), 14, "", "password", 3);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 'a');
}

TEST(HashPassword, WideEntryConvertsBothTexts) {
  unsigned char wide[8], narrow[8];
  HashPassword(wide, u"Operator", u"Pa55word!", 2);
  HashPasswordNarrow(narrow, 0, "Operator", "Pa55word!", 2);
  EXPECT_EQ(Bytes(wide, wide + 8), Bytes(narrow, narrow + 8));
  unsigned char twenty[20];
  std::memset(twenty, 0xAA, sizeof twenty);
  HashPassword2(twenty, 20, u"Operator", u"Pa55word!", 2);
  EXPECT_EQ(Bytes(twenty, twenty + 8), Bytes(narrow, narrow + 8));
  EXPECT_EQ(Bytes(twenty + 8, twenty + 20), Bytes(12, 0));
}

TEST(HashPassword, Scheme3IsSafeFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Bytes out = {'z', 'z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        HashPasswordNarrow(out.data(), 14, "", "Secret12345", 3);
        results[t] = reinterpret_cast<char*>(out.data());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto const& r : results) EXPECT_EQ(r, "zzWeE8h/vzygA");
}

}  // namespace
