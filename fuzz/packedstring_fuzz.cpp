// Reads the input as packed strings back to back, the way the accepting side walks the
// extended part of a connect request, and checks that what decodes re-encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kovra/kvstatic/PackedString.h"

namespace {

size_t WideLength(const char16_t* w) {
    size_t n = 0;
    while (w[n] != 0) ++n;
    return n;
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    uint32_t left = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
    while (left != 0 && PackedString::IsValid(p, left)) {
        uint32_t n = PackedString::EncodedSizeOf(p, left);
        if (n == 0) break;  // runs past the end
        Check(n <= left);
        uint32_t length = PackedString::ByteLength(p, left);
        std::unique_ptr<char16_t[]> text(PackedString::ToWide(p, left));
        PackedString copy(p, left);
        if (length == 0) {
            Check(!text && copy.IsNull());
        } else {
            Check(text != nullptr && copy.EncodedSize() == n);
            std::unique_ptr<char16_t[]> again(copy.ToWide());
            size_t chars = WideLength(text.get());
            // A character 0 inside the text ends the re-encoded copy early.
            PackedString recoded(text.get());
            std::unique_ptr<char16_t[]> back(recoded.ToWide());
            Check(again && std::memcmp(again.get(), text.get(), 2 * (chars + 1)) == 0);
            Check(chars == 0 ? !back : back && std::memcmp(back.get(), text.get(), 2 * (chars + 1)) == 0);
        }
        p += n;
        left -= n;
    }
    return 0;
}
