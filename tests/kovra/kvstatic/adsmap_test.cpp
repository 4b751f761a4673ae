#include "kovra/kvstatic/adsmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Old-form string: UTF-16 units little-endian, then a zero unit.
Bytes Old(const std::u16string& s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    return b;
}

// New-form string: 32-bit little-endian byte count, then the UTF-8 bytes as given.
Bytes New(const std::string& utf8) {
    uint32_t n = uint32_t(utf8.size());
    Bytes b{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    for (char c : utf8) b.push_back(uint8_t(c));
    return b;
}

Bytes Drop(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

AdsString W(const std::u16string& s) { return AdsString(s.c_str()); }

std::u16string U(const AdsString& s) { return std::u16string(s.c_str(), s.length()); }

Bytes Wire(const qx::kel::AutoBuffer& b) { return Bytes(b.data(), b.data() + b.size()); }

struct Expected {
    std::u16string name, type;
    uint16_t slots[3];
    std::u16string valueName, valueType;
    Bytes data;
};

std::vector<Expected> Contents(const AdsMap& map) {
    qx::kel::Vector<ServiceDataRecord> records;
    map.Export(records, true, true);
    std::vector<Expected> out;
    for (uint32_t i = 0; i < records.size(); ++i) {
        const ServiceDataRecord& r = records[i];
        Expected e{U(r.name), U(r.type), {0, 0, 0}, U(r.valueName), U(r.valueType),
                   Bytes(r.data.data(), r.data.data() + r.data.size())};
        EXPECT_EQ(r.slotIndexes.size(), r.slotPorts.size());
        for (uint32_t k = 0; k < r.slotIndexes.size(); ++k) e.slots[r.slotIndexes[k] - 1] = r.slotPorts[k];
        out.push_back(e);
    }
    return out;
}

void ExpectContents(const AdsMap& map, const std::vector<Expected>& want) {
    std::vector<Expected> got = Contents(map);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].type, want[i].type);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got[i].slots[k], want[i].slots[k]) << k;
        EXPECT_EQ(got[i].valueName, want[i].valueName);
        EXPECT_EQ(got[i].valueType, want[i].valueType);
        EXPECT_EQ(got[i].data, want[i].data);
    }
}

// Reads from a heap copy of exactly the given bytes, so that the address sanitizer sees any
// read past them.
bool Read(AdsMap& map, const Bytes& bytes, int form, size_t* consumed = nullptr) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    const uint8_t* cursor = copy.get();
    bool ok = map.Deserialize(cursor, copy.get() + bytes.size(), form);
    if (consumed) *consumed = size_t(cursor - copy.get());
    return ok;
}

// --- Writing ---------------------------------------------------------------------------------

TEST(AdsMapWrite, EntriesMatchTheByteTables) {
    const uint8_t data[] = {0xDE, 0xAD, 0x00};
    struct Case {
        const char* what;
        std::u16string name, type;
        AdMapValue value;
        int form;
        Bytes wire;
    } cases[] = {
        {"old, empty value", u"a", u"b", AdMapValue(2343, W(u""), W(u""), nullptr, 0), AdsMap::k_OLD_FORM,
         {0x61, 0x00, 0x00, 0x00, 0x62, 0x00, 0x00, 0x00, 0x09, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00}},
        {"old, strings and data", u"Pump", u"PROCESS", AdMapValue(0x1234, W(u"v\u20AC"), W(u"t"), data, 3),
         AdsMap::k_OLD_FORM,
         Cat({Old(u"Pump"), Old(u"PROCESS"), {0x12, 0x34}, {0x76, 0x00, 0xAC, 0x20, 0x00, 0x00},
              Old(u"t"), U32(3), {0xDE, 0xAD, 0x00}})},
        {"old, slot 1 empty: port 0, slots 2 and 3 never sent", u"a", u"b",
         [] {
             AdMapValue v(2, 2343, W(u""), W(u""), nullptr, 0);
             v.setSlot(3, 7);
             return v;
         }(),
         AdsMap::k_OLD_FORM, Cat({Old(u"a"), Old(u"b"), {0x00, 0x00}, Old(u""), Old(u""), U32(0)})},
        {"new, only slot 2", u"a", u"b", AdMapValue(2, 2343, W(u""), W(u""), nullptr, 0), AdsMap::k_NEW_FORM,
         Cat({New("a"), New("b"), New(""), New(""), {0x01, 0x00}, {0x02, 0x00, 0x09, 0x27}, U32(0)})},
        {"new, three slots, UTF-8 and data", u"caf\u00E9", u"T\u20AC",
         [&] {
             AdMapValue v(2343, W(u"n"), W(u"tt"), data, 3);
             v.setSlot(2, 0x0102);
             v.setSlot(3, 0xFFFE);
             return v;
         }(),
         AdsMap::k_NEW_FORM,
         Cat({New("caf\xC3\xA9"), New("T\xE2\x82\xAC"), New("n"), New("tt"), {0x03, 0x00},
              {0x01, 0x00, 0x09, 0x27, 0x02, 0x00, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xFE}, U32(3),
              {0xDE, 0xAD, 0x00}})},
        {"new, no slots", u"a", u"b", AdMapValue(), AdsMap::k_NEW_FORM,
         Cat({New("a"), New("b"), New(""), New(""), {0x00, 0x00}, U32(0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx::kel::AutoBuffer buffer;
        buffer.append("\x01", 1);  // entries follow a request byte in the directory protocol
        AdsMap::SerializeEntry(buffer, W(c.name), W(c.type), c.value, c.form);
        EXPECT_EQ(Wire(buffer), Cat({{0x01}, c.wire}));
    }
}

TEST(AdsMapWrite, OldFormRefusesStringsWithAZeroCharacter) {
    const char16_t zero[] = {u'a', 0, u'b'};
    AdsString bad(zero, 3);
    struct Case {
        AdsString name, type, valueName;
    } cases[] = {{bad, W(u"t"), W(u"")}, {W(u"n"), bad, W(u"")}, {W(u"n"), W(u"t"), bad}};
    for (const Case& c : cases) {
        qx::kel::AutoBuffer buffer;
        buffer.append("\x01", 1);
        AdMapValue value(1, c.valueName, W(u""), nullptr, 0);
        EXPECT_THROW(AdsMap::SerializeEntry(buffer, c.name, c.type, value, AdsMap::k_OLD_FORM),
                     qx::kel::exception::InvalidArgument);
        EXPECT_EQ(Wire(buffer), Bytes{0x01});
    }
    // The new form counts its bytes and carries the zero intact.
    qx::kel::AutoBuffer buffer;
    AdsMap::SerializeEntry(buffer, bad, W(u"t"), AdMapValue(), AdsMap::k_NEW_FORM);
    EXPECT_EQ(Wire(buffer), Cat({New(std::string("a\0b", 3)), New("t"), New(""), New(""), {0, 0}, U32(0)}));
}

// --- Reading ---------------------------------------------------------------------------------

// Old entries: "Pump"/"PROCESS" port 2343 value "vn"/"vt" data 01 02; "Alarm"/"AlarmServer"
// port 6001 no data.
const Bytes k_OLD_PUMP = Cat({Old(u"Pump"), Old(u"PROCESS"), {0x09, 0x27}, Old(u"vn"), Old(u"vt"), U32(2), {1, 2}});
const Bytes k_OLD_ALARM = Cat({Old(u"Alarm"), Old(u"AlarmServer"), {0x17, 0x71}, Old(u""), Old(u""), U32(0)});

Bytes NewEntry(const std::string& name, uint16_t slotNumber, uint16_t port, const Bytes& data = {}) {
    return Cat({New(name), New("T"), New("x"), New("y"), {0x01, 0x00},
                {uint8_t(slotNumber), uint8_t(slotNumber >> 8), uint8_t(port >> 8), uint8_t(port)},
                U32(uint32_t(data.size())), data});
}

const Expected k_PUMP{u"Pump", u"PROCESS", {2343, 0, 0}, u"vn", u"vt", {1, 2}};
const Expected k_ALARM{u"Alarm", u"AlarmServer", {6001, 0, 0}, u"", u"", {}};

Expected NewExpected(const std::u16string& name, uint16_t slotNumber, uint16_t port, const Bytes& data = {}) {
    Expected e{name, u"T", {0, 0, 0}, u"x", u"y", data};
    if (slotNumber >= 1 && slotNumber <= 3) e.slots[slotNumber - 1] = port;
    return e;
}

TEST(AdsMapRead, Lists) {
    struct Case {
        const char* what;
        int form;
        Bytes wire;
        bool result;
        std::vector<Expected> contents;
    } cases[] = {
        {"old, empty", AdsMap::k_OLD_FORM, {}, true, {}},
        {"old, two entries in key order", AdsMap::k_OLD_FORM, Cat({k_OLD_PUMP, k_OLD_ALARM}), true, {k_ALARM, k_PUMP}},
        {"old, last entry lacks its zero unit", AdsMap::k_OLD_FORM,
         Cat({k_OLD_PUMP, {0x41, 0x00, 0x42, 0x00}}), false, {k_PUMP}},
        {"old, last entry stops inside its length", AdsMap::k_OLD_FORM,
         Drop(Cat({k_OLD_PUMP, k_OLD_ALARM}), 2), false, {k_PUMP}},
        {"old, odd byte left over", AdsMap::k_OLD_FORM, Cat({k_OLD_PUMP, {0x41}}), false, {k_PUMP}},
        {"old, data longer than what is left", AdsMap::k_OLD_FORM,
         Cat({Old(u"a"), Old(u"b"), {0, 1}, Old(u""), Old(u""), U32(0xFFFFFFFF), {1, 2, 3}}), false, {}},
        {"new, only the count 0", AdsMap::k_NEW_FORM, U32(0), true, {}},
        {"new, fewer than 4 bytes", AdsMap::k_NEW_FORM, {0, 0, 0}, false, {}},
        // A new-form list holds exactly its count of entries.
        {"new, count 2 and two entries", AdsMap::k_NEW_FORM,
         Cat({U32(2), NewEntry("a", 1, 1), NewEntry("b", 2, 2)}), true,
         {NewExpected(u"a", 1, 1), NewExpected(u"b", 2, 2)}},
        {"new, count 2 and one entry", AdsMap::k_NEW_FORM, Cat({U32(2), NewEntry("a", 1, 1)}), false,
         {NewExpected(u"a", 1, 1)}},
        {"new, count 1 and no entry", AdsMap::k_NEW_FORM, U32(1), false, {}},
        {"new, count 2 and three entries", AdsMap::k_NEW_FORM,
         Cat({U32(2), NewEntry("a", 1, 1), NewEntry("b", 2, 2), NewEntry("c", 3, 3)}), false,
         {NewExpected(u"a", 1, 1), NewExpected(u"b", 2, 2)}},
        {"new, count 0 and one entry", AdsMap::k_NEW_FORM, Cat({U32(0), NewEntry("a", 1, 1)}), false, {}},
        {"new, same key twice in other case: second wins, slots overlay", AdsMap::k_NEW_FORM,
         Cat({U32(2), NewEntry("Pump", 1, 10, {9}), New("PUMP"), New("t"), New("x2"), New("y2"), {0x02, 0x00},
              {0x02, 0x00, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00}, U32(1), {8}}),
         true, {{u"Pump", u"T", {10, 20, 0}, u"x2", u"y2", {8}}}},
        {"new, slot numbers 0 and 4 are dropped", AdsMap::k_NEW_FORM,
         Cat({U32(1), New("a"), New("b"), New(""), New(""), {0x03, 0x00},
              {0x00, 0x00, 0x00, 0x05, 0x04, 0x00, 0x00, 0x06, 0x03, 0x00, 0x00, 0x07}, U32(0)}),
         true, {{u"a", u"b", {0, 0, 7}, u"", u"", {}}}},
        {"new, data length past the end", AdsMap::k_NEW_FORM,
         Cat({U32(2), NewEntry("a", 1, 1), New("b"), New("T"), New("x"), New("y"), {0, 0}, U32(5), {1, 2}}), false,
         {NewExpected(u"a", 1, 1)}},
        {"new, string count past the end", AdsMap::k_NEW_FORM, Cat({U32(1), U32(0x7FFFFFFF), {0x41}}), false, {}},
        {"new, malformed UTF-8 is a malformed entry", AdsMap::k_NEW_FORM,
         Cat({U32(2), NewEntry("a", 1, 1), NewEntry("\xC0\x80", 1, 2)}), false, {NewExpected(u"a", 1, 1)}},
        {"new, 4-byte UTF-8 is a malformed entry", AdsMap::k_NEW_FORM,
         Cat({U32(1), NewEntry("\xF0\x90\x80\x80", 1, 2)}), false, {}},
        {"new, port cut short", AdsMap::k_NEW_FORM,
         Cat({U32(1), New("a"), New("b"), New(""), New(""), {0x01, 0x00}, {0x01, 0x00, 0x09}}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdsMap map;
        // Whatever was there before is replaced.
        bool flag = false;
        map.Insert(W(u"old"), W(u"entry"), AdMapValue(1, W(u""), W(u""), nullptr, 0), flag);
        EXPECT_EQ(Read(map, c.wire, c.form), c.result);
        ExpectContents(map, c.contents);
    }
}

// Every prefix of a valid list reads without going past its end; only old-form prefixes that end
// between entries, and the whole new-form list, read as complete.
TEST(AdsMapRead, EveryTruncation) {
    struct Case {
        int form;
        std::vector<Bytes> parts;  // count (new form) and entries
    } cases[] = {
        {AdsMap::k_OLD_FORM, {k_OLD_PUMP, k_OLD_ALARM}},
        {AdsMap::k_NEW_FORM, {U32(2), NewEntry("caf\xC3\xA9", 2, 0x1234, {1, 2, 3}), NewEntry("b", 1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        Bytes whole;
        std::vector<size_t> boundaries{size_t(0)};
        for (const Bytes& p : c.parts) {
            whole.insert(whole.end(), p.begin(), p.end());
            boundaries.push_back(whole.size());
        }
        // A new-form list is whole only with all the entries its count gives.
        if (c.form == AdsMap::k_NEW_FORM) boundaries = {whole.size()};
        for (size_t n = 0; n <= whole.size(); ++n) {
            AdsMap map;
            size_t consumed = 0;
            bool complete = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
            EXPECT_EQ(Read(map, Bytes(whole.begin(), whole.begin() + n), c.form, &consumed), complete) << n;
            EXPECT_LE(consumed, n);
        }
    }
}

TEST(AdsMapRead, CorruptedFieldsFailCleanly) {
    const Bytes good = Cat({U32(1), NewEntry("a", 1, 1, {5, 6})});
    for (size_t at = 0; at < good.size(); ++at) {
        for (uint8_t b : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes bad = good;
            bad[at] = b;
            AdsMap map;
            Read(map, bad, AdsMap::k_NEW_FORM);
            EXPECT_LE(map.size(), 1u);
        }
    }
}

// --- Lookups and records ---------------------------------------------------------------------

class AdsMapLookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Read(map, Cat({k_OLD_PUMP, k_OLD_ALARM,
                                   Cat({Old(u"a/b"), Old(u"TAMBRIL"), {0, 0}, Old(u""), Old(u""), U32(0)})}),
                         AdsMap::k_OLD_FORM));
    }
    AdsMap map;
};

TEST_F(AdsMapLookup, GetSlot) {
    struct Case {
        std::u16string name, type;
        uint16_t slot;
        int32_t result;
        uint16_t port;
    } cases[] = {
        {u"pump", u"process", 1, 0, 2343},
        {u"PUMP", u"Process", 1, 0, 2343},
        {u"pump", u"process", 0, AdsMap::k_NO_SUCH_PORT, 0},
        {u"pump", u"process", 4, AdsMap::k_NO_SUCH_PORT, 0},
        {u"pump", u"process", 2, AdsMap::k_NO_SUCH_PORT, 0},
        {u"pump", u"other", 1, AdsMap::k_NO_SUCH_PORT, 0xBEEF},
        {u"a/b", u"TAMBRIL", 1, AdsMap::k_NO_SUCH_PORT, 0},
    };
    for (const Case& c : cases) {
        uint16_t port = 0xBEEF;
        EXPECT_EQ(map.GetSlot(W(c.name), W(c.type), c.slot, port), c.result);
        EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(AdsMap::k_NO_SUCH_PORT, int32_t(0x8ABC0005u));
}

TEST_F(AdsMapLookup, ExportGivesNamesAndTypesBackWhole) {
    // Keys order without regard to case, with the "\\" that the name's "/" takes in the key.
    ExpectContents(map, {k_ALARM, {u"a/b", u"TAMBRIL", {0, 0, 0}, u"", u"", {}}, k_PUMP});

    qx::kel::Vector<ServiceDataRecord> bare;
    map.Export(bare, false, false);
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(U(bare[2].name), u"Pump");
    EXPECT_EQ(bare[2].slotIndexes.size(), 0u);
    EXPECT_EQ(U(bare[2].valueName), u"");
    EXPECT_EQ(bare[2].data.size(), 0u);
}

TEST_F(AdsMapLookup, EnumerateRecords) {
    qx::kel::Vector<AdEnumRecord> records;
    map.Enumerate(records);
    ASSERT_EQ(records.size(), 3u);
    const std::u16string names[] = {u"Alarm", u"a/b", u"Pump"};
    const uint16_t codes[] = {25, 9, 2};
    for (uint32_t i = 0; i < 3; ++i) {
        const AdEnumRecord& r = records[i];
        EXPECT_EQ(r.tag, 143u);
        EXPECT_EQ(r.form, 92u);
        EXPECT_EQ(r.serviceTypeCode, codes[i]);
        EXPECT_EQ(r.reserved0, 0u);
        for (uint8_t b : r.reserved1) EXPECT_EQ(b, 0u);
        for (uint8_t b : r.reserved2) EXPECT_EQ(b, 0u);
        ASSERT_NE(r.name, nullptr);
        uint32_t count;
        std::memcpy(&count, reinterpret_cast<const uint8_t*>(r.name) - 4, 4);
        EXPECT_EQ(count, names[i].size());
        EXPECT_EQ(std::u16string(r.name), names[i]);
        qx::kel::DllFree(reinterpret_cast<uint8_t*>(r.name) - 4);
    }
}

// Whatever characters names and types hold, different pairs are different entries, and each
// comes back as it was given.
TEST(AdsMap, DifferentPairsNeverShareAKey) {
    const std::pair<std::u16string, std::u16string> pairs[] = {
        {u"a/b", u"c"}, {u"a", u"b/c"},   {u"a\\", u"b"}, {u"a", u"\\b"},  {u"a\\", u"/b"},
        {u"a\\/", u"b"}, {u"a/", u"b"}, {u"a", u"/b"},   {u"", u"a/b"},   {u"a/b", u""},
    };
    AdsMap map;
    uint16_t port = 1;
    for (const auto& [name, type] : pairs) {
        bool wasEmpty = false;
        map.Insert(W(name), W(type), AdMapValue(port++, W(u""), W(u""), nullptr, 0), wasEmpty);
        EXPECT_TRUE(wasEmpty) << int(port - 1);
    }
    ASSERT_EQ(map.size(), std::size(pairs));
    qx::kel::Vector<ServiceDataRecord> records;
    map.Export(records, true, false);
    port = 1;
    for (const auto& [name, type] : pairs) {
        SCOPED_TRACE(int(port));
        uint16_t found = 0;
        EXPECT_EQ(map.GetSlot(W(name), W(type), 1, found), 0);
        EXPECT_EQ(found, port++);
        bool listed = false;
        for (const ServiceDataRecord& r : records) listed = listed || (U(r.name) == name && U(r.type) == type);
        EXPECT_TRUE(listed);
    }
    // Names without "/" or "\\" keep the plain key.
    EXPECT_EQ(U(AdsMap::MakeKey(W(u"Pump"), W(u"PROCESS"))), u"Pump/PROCESS");
}

TEST(AdsMap, ServiceTypeCodes) {
    struct Case {
        std::u16string type;
        uint16_t code;
    } cases[] = {{u"PROCESS", 2}, {u"process", 2}, {u"TAMBRIL", 9},  {u"AlarmServer", 25},
                 {u"alarmserver", 25}, {u"PROCESS2", 0}, {u"", 0}, {u"PROCES", 0}};
    for (const Case& c : cases) EXPECT_EQ(ServiceTypeCode(W(c.type)), c.code) << std::string(c.type.begin(), c.type.end());
}

TEST(AdsMap, InsertMergesIntoTheExistingEntry) {
    AdsMap map;
    bool wasEmpty = false;
    map.Insert(W(u"S"), W(u"T"), AdMapValue(), wasEmpty);
    EXPECT_TRUE(wasEmpty);
    map.Insert(W(u"s"), W(u"t"), AdMapValue(2, 5, W(u"n"), W(u""), nullptr, 0), wasEmpty);
    EXPECT_TRUE(wasEmpty);
    const uint8_t d[] = {7};
    map.Insert(W(u"S"), W(u"t"), AdMapValue(3, 6, W(u"m"), W(u"k"), d, 1), wasEmpty);
    EXPECT_FALSE(wasEmpty);
    ExpectContents(map, {{u"S", u"T", {0, 5, 6}, u"m", u"k", {7}}});
}

}  // namespace
