#include "kovra/kvstatic/PackedString.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Exception.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Repeat(size_t n, uint8_t b) { return Bytes(n, b); }

Bytes WireOf(const PackedString& s) {
    qx::kel::AutoBuffer buffer;
    s.AppendTo(buffer);
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

std::u16string Decoded(const uint8_t* p, uint32_t n) {
    std::unique_ptr<char16_t[]> w(PackedString::ToWide(p, n));
    return w ? std::u16string(w.get()) : std::u16string();
}

// A heap copy of exactly the first n bytes, so that the address sanitizer sees any read past
// them.
std::unique_ptr<uint8_t[]> Exactly(const Bytes& bytes, size_t n) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[n == 0 ? 1 : n]);
    std::copy(bytes.begin(), bytes.begin() + n, p.get());
    return p;
}

struct EncodeCase {
    const char* what;
    std::u16string text;
    Bytes wire;
};

std::vector<EncodeCase> EncodeCases() {
    return {
        {"abc", u"abc", {0x18, 0x61, 0x62, 0x63, 0x00}},
        {"PROCESS", u"PROCESS", {0x38, 0x50, 0x52, 0x4F, 0x43, 0x45, 0x53, 0x53, 0x00}},
        {"euro sign is wide", u"\u20AC", {0x12, 0xAC, 0x20, 0x00, 0x00}},
        {"255 stays narrow", u"\u00FF", {0x08, 0xFF, 0x00}},
        {"256 makes it all wide", u"a\u0100", {0x22, 0x61, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"31 narrow: one-byte header", std::u16string(31, u'x'),
         Concat(Concat({0xF8}, Repeat(31, 'x')), {0x00})},
        {"32 narrow: two-byte header", std::u16string(32, u'x'),
         Concat(Concat({0x04, 0x02}, Repeat(32, 'x')), {0x00})},
        {"40 narrow", std::u16string(40, u'x'),
         Concat(Concat({0x84, 0x02}, Repeat(40, 'x')), {0x00})},
        {"4095 narrow: two-byte header", std::u16string(4095, u'x'),
         Concat(Concat({0xF4, 0xFF}, Repeat(4095, 'x')), {0x00})},
        {"4096 narrow: four-byte header", std::u16string(4096, u'x'),
         Concat(Concat({0x0C, 0x00, 0x02, 0x00}, Repeat(4096, 'x')), {0x00})},
        {"15 wide: one-byte header", std::u16string(15, u'\u0101'),
         [] {
             Bytes b{0xF2};
             for (int i = 0; i < 15; ++i) b = Concat(b, {0x01, 0x01});
             return Concat(b, {0x00, 0x00});
         }()},
        {"16 wide: two-byte header", std::u16string(16, u'\u0101'),
         [] {
             Bytes b{0x06, 0x02};
             for (int i = 0; i < 16; ++i) b = Concat(b, {0x01, 0x01});
             return Concat(b, {0x00, 0x00});
         }()},
    };
}

TEST(PackedString, EncodesAndDecodesTheWireTable) {
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.what);
        PackedString s(c.text.c_str());
        EXPECT_EQ(WireOf(s), c.wire);
        EXPECT_EQ(s.EncodedSize(), c.wire.size());
        EXPECT_EQ(s.Length(), c.text.size());
        std::unique_ptr<char16_t[]> own(s.ToWide());
        ASSERT_TRUE(own);
        EXPECT_EQ(std::u16string(own.get()), c.text);

        uint32_t n = uint32_t(c.wire.size());
        EXPECT_TRUE(PackedString::IsValid(c.wire.data(), n));
        EXPECT_EQ(PackedString::EncodedSizeOf(c.wire.data(), n), n);
        EXPECT_EQ(Decoded(c.wire.data(), n), c.text);
        EXPECT_EQ(WireOf(PackedString(c.wire.data(), n)), c.wire);
        // Trailing bytes of a datagram are not part of the string.
        Bytes longer = Concat(c.wire, {0x18, 0x61});
        EXPECT_EQ(PackedString::EncodedSizeOf(longer.data(), n + 2), n);
    }
}

TEST(PackedString, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    for (const EncodeCase& c : EncodeCases()) {
        SCOPED_TRACE(c.what);
        for (size_t n = 0; n < c.wire.size(); ++n) {
            auto p = Exactly(c.wire, n);
            uint32_t avail = uint32_t(n);
            EXPECT_EQ(PackedString::EncodedSizeOf(p.get(), avail), 0u) << n;
            EXPECT_EQ(PackedString::ToWide(p.get(), avail), nullptr) << n;
            EXPECT_TRUE(PackedString(p.get(), avail).IsNull()) << n;
            PackedString::ByteLength(p.get(), avail);
            PackedString::IsWide(p.get(), avail);
        }
    }
}

TEST(PackedString, FirstByteTellsTheHeader) {
    struct Case {
        uint8_t first;
        bool valid;
        uint32_t header;
        bool wide;
    } cases[] = {
        {0x00, true, 1, false}, {0x02, true, 1, true},  {0x01, true, 1, false},
        {0x04, true, 2, false}, {0x06, true, 2, true},  {0x0C, true, 4, false},
        {0x0E, true, 4, true},  {0x1C, false, 0, false}, {0x1E, false, 0, true},
        {0xFC, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.first));
        uint8_t bytes[8] = {c.first};
        EXPECT_EQ(PackedString::IsValid(bytes, 8), c.valid);
        EXPECT_EQ(PackedString::HeaderSize(bytes, 8), c.header);
        EXPECT_EQ(PackedString::IsWide(bytes, 8), c.wide);
        if (!c.valid) {
            EXPECT_EQ(PackedString::ByteLength(bytes, 8), 0u);
            EXPECT_EQ(PackedString::EncodedSizeOf(bytes, 8), 0u);
            EXPECT_EQ(PackedString::ToWide(bytes, 8), nullptr);
        }
    }
    EXPECT_FALSE(PackedString::IsValid(nullptr, 8));
    EXPECT_EQ(PackedString::HeaderSize(nullptr, 8), 0u);
}

TEST(PackedString, EmptyForms) {
    for (PackedString s : {PackedString(), PackedString(nullptr), PackedString(u"")}) {
        EXPECT_TRUE(s.IsNull());
        EXPECT_EQ(s.Length(), 0u);
        EXPECT_EQ(s.EncodedSize(), 2u);
        EXPECT_EQ(s.ToWide(), nullptr);
        EXPECT_EQ(WireOf(s), (Bytes{0x00, 0x00}));
    }
    PackedString narrow;
    narrow = "";
    EXPECT_TRUE(narrow.IsNull());

    // Empty strings in every header class are stepped over whole, so whatever follows them is
    // read from the right place.
    struct Case {
        Bytes wire;
        uint32_t size;
    } cases[] = {
        {{0x00, 0x00}, 2},
        {{0x02, 0x00, 0x00}, 3},
        {{0x04, 0x00, 0x00}, 3},
        {{0x06, 0x00, 0x00, 0x00}, 4},
        {{0x0C, 0x00, 0x00, 0x00, 0x00}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes wire = Concat(c.wire, {0x18, 0x61, 0x62, 0x63, 0x00});
        uint32_t n = uint32_t(wire.size());
        EXPECT_EQ(PackedString::ByteLength(wire.data(), n), 0u);
        EXPECT_EQ(PackedString::EncodedSizeOf(wire.data(), n), c.size);
        EXPECT_EQ(PackedString::ToWide(wire.data(), n), nullptr);
        EXPECT_TRUE(PackedString(wire.data(), n).IsNull());
        EXPECT_EQ(Decoded(wire.data() + c.size, n - c.size), u"abc");
    }
}

TEST(PackedString, TerminatorIsNotPartOfTheText) {
    const uint8_t narrow[] = {0x18, 0x61, 0x62, 0x63, 0xFF};
    EXPECT_EQ(Decoded(narrow, sizeof narrow), u"abc");
    // Wide with an odd byte length: the last byte of characters belongs to no character.
    const uint8_t odd[] = {0x1A, 0x61, 0x00, 0x62, 0x00, 0x00};
    EXPECT_EQ(PackedString::EncodedSizeOf(odd, sizeof odd), 6u);
    EXPECT_EQ(Decoded(odd, sizeof odd), u"a");
}

TEST(PackedString, NarrowTextGoesAsItsBytes) {
    PackedString s;
    s = "\xE9t\xE9";
    EXPECT_EQ(WireOf(s), (Bytes{0x18, 0xE9, 0x74, 0xE9, 0x00}));
    EXPECT_EQ(Decoded(WireOf(s).data(), 5), u"\u00E9t\u00E9");
}

TEST(PackedString, CopiesOwnTheirBytes) {
    PackedString a(u"abc");
    PackedString b(a);
    PackedString c;
    c = a;
    a = u"\u20AC";
    EXPECT_EQ(WireOf(b), (Bytes{0x18, 0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(WireOf(c), WireOf(b));
    PackedString moved(std::move(a));
    EXPECT_TRUE(a.IsNull());
    EXPECT_EQ(WireOf(moved), (Bytes{0x12, 0xAC, 0x20, 0x00, 0x00}));
}

TEST(PackedString, TextTooLongToEncodeIsRefused) {
    PackedString s(u"abc");
    std::string narrow(PackedString::k_MAX_BYTE_LENGTH, 'x');
    EXPECT_THROW(s = narrow.c_str(), qx::kel::exception::OutOfRange);
    EXPECT_TRUE(s.IsNull());
    narrow.clear();
    narrow.shrink_to_fit();

    // Wide: 2^26 characters are 2^27 bytes.
    std::u16string wide(PackedString::k_MAX_BYTE_LENGTH / 2, u'\u0101');
    EXPECT_THROW(PackedString{wide.c_str()}, qx::kel::exception::OutOfRange);
}

}  // namespace
