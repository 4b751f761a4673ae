#include "qx/kel/osdep/Version.h"

#include <array>
#include <cstddef>

namespace {

#define QX_VERSION_TEXT_(x) #x
#define QX_VERSION_TEXT(x) QX_VERSION_TEXT_(x)

#if defined(__linux__)
#define QX_VERSION_OS "linux"
#else
#define QX_VERSION_OS "unknown"
#endif

#if defined(__x86_64__)
#define QX_VERSION_CPU "x86_64"
#elif defined(__aarch64__)
#define QX_VERSION_CPU "aarch64"
#elif defined(__i386__)
#define QX_VERSION_CPU "i386"
#else
#define QX_VERSION_CPU "unknown"
#endif

#if defined(__clang__)
#define QX_VERSION_TOOLS \
  "clang/" QX_VERSION_TEXT(__clang_major__) "." QX_VERSION_TEXT(__clang_minor__) "." QX_VERSION_TEXT(__clang_patchlevel__)
#elif defined(__GNUC__)
#define QX_VERSION_TOOLS "gcc/" QX_VERSION_TEXT(__GNUC__) "." QX_VERSION_TEXT(__GNUC_MINOR__) "." QX_VERSION_TEXT(__GNUC_PATCHLEVEL__)
#else
#define QX_VERSION_TOOLS "unknown/0"
#endif

constexpr char k_VARIANT[] = "kvsock_impl/" QX_VERSION_OS "/" QX_VERSION_CPU "/" QX_VERSION_TOOLS;
constexpr char k_PREFIX[] = "nQXVersion_Comments=";
constexpr char k_DATE[] = __DATE__;  // "Mmm dd yyyy", the day space-padded
constexpr char k_TIME[] = __TIME__;  // "hh:mm:ss"

constexpr int monthOf(char const* d) {
  constexpr char const* k_MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int m = 0; m < 12; ++m) {
    if (k_MONTHS[3 * m] == d[0] && k_MONTHS[3 * m + 1] == d[1] && k_MONTHS[3 * m + 2] == d[2]) return m + 1;
  }
  return 0;
}

constexpr size_t k_COMMENTS_SIZE = sizeof(k_PREFIX) - 1 + 19 + 2 + sizeof(k_VARIANT);

// "nQXVersion_Comments=yyyy/mm/dd hh:mm:ss, <variant>", built when the module is compiled.
constexpr std::array<char, k_COMMENTS_SIZE> makeComments() {
  std::array<char, k_COMMENTS_SIZE> out{};
  size_t at = 0;
  for (size_t i = 0; i + 1 < sizeof(k_PREFIX); ++i) out[at++] = k_PREFIX[i];
  for (int i = 7; i < 11; ++i) out[at++] = k_DATE[i];
  int month = monthOf(k_DATE);
  out[at++] = '/';
  out[at++] = static_cast<char>('0' + month / 10);
  out[at++] = static_cast<char>('0' + month % 10);
  out[at++] = '/';
  out[at++] = k_DATE[4] == ' ' ? '0' : k_DATE[4];
  out[at++] = k_DATE[5];
  out[at++] = ' ';
  for (int i = 0; i < 8; ++i) out[at++] = k_TIME[i];
  out[at++] = ',';
  out[at++] = ' ';
  for (size_t i = 0; i + 1 < sizeof(k_VARIANT); ++i) out[at++] = k_VARIANT[i];
  out[at] = '\0';
  return out;
}

constexpr std::array<char, k_COMMENTS_SIZE> k_COMMENTS = makeComments();

char const* const nQXVersion_versionStringArray[] = {
    "nQXVersion_ProductName=KVSOCK_IMPL",
    "nQXVersion_OriginalFilename=kvsock_impl.out",
    "nQXVersion_FileDescription=kvsock_impl",
    "nQXVersion_ProductVersion=5.4.0f1",
    "nQXVersion_FileVersion=5.4.0f1",
    "nQXVersion_InternalName=KVSOCK_IMPL 5.4.0f1",
    k_COMMENTS.data(),
    nullptr,
};

}  // namespace

extern "C" char const* const* nQXVersion_KVSOCK_IMPL_getVersionStringArray() {
  return nQXVersion_versionStringArray;
}
