#include "kovra/kvstatic/adsmap.h"

#include <cstring>
#include <new>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/SafeInteger.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/Exception.h"

namespace {

using qx::kel::exception::BufferOverflow;
using qx::kel::exception::DeserializationError;

using qx::kel::SafeAdd;

using Hold = qx::kel::CriticalSectionLock;

void FreeCountedString(char16_t* s) {
    if (s != nullptr) qx::kel::DllFree(reinterpret_cast<uint8_t*>(s) - 4);
}

// The raising places of this file.
constexpr qx::kel::exception::Location k_GROW{"kovra/kvstatic/adsmap", 96};
constexpr qx::kel::exception::Location k_PORT{"kovra/kvstatic/adsmap", 215};

uint32_t Left(const uint8_t* cursor, const uint8_t* end) {
    return uint32_t(qx::kel::RemainingBytes(cursor, end));
}

// Ports are the one field of these forms that travels most significant byte first.
void WritePort(uint8_t*& cursor, uint16_t port) {
    cursor[0] = uint8_t(port >> 8);
    cursor[1] = uint8_t(port);
    cursor += 2;
}

// Room is checked by the caller.
template <class T>
void WriteLE(uint8_t*& cursor, T v) {
    qx::kel::StoreLittleEndian(cursor, v);
    cursor += sizeof(T);
}

template <class T>
T ReadLE(const uint8_t*& cursor, const uint8_t* end) {
    T v;
    qx::kel::DeserializeFromBuffer(v, cursor, end);
    return v;
}

uint16_t ReadPort(const uint8_t*& cursor, const uint8_t* end) {
    if (Left(cursor, end) < 2) qx::kel::exception::Raise<DeserializationError>(k_PORT);
    uint16_t v = uint16_t(cursor[0] << 8 | cursor[1]);
    cursor += 2;
    return v;
}

// Old form of a string: its UTF-16 units little-endian and a zero unit.
uint32_t OldStringSize(const AdsString& s) { return qx::kel::SafeDouble(SafeAdd(s.length(), 1)); }

void WriteOldString(uint8_t*& cursor, const AdsString& s) {
    const char16_t* c = s.c_str();
    for (uint32_t i = 0; i <= s.length(); ++i) WriteLE<uint16_t>(cursor, uint16_t(c[i]));
}

// Reads UTF-16 little-endian units up to and including the first zero unit before end.
void ReadOldString(const uint8_t*& cursor, const uint8_t* end, AdsString& out) {
    uint32_t units = Left(cursor, end) / 2;
    uint32_t n = 0;
    while (n < units && (cursor[2 * n] | cursor[2 * n + 1]) != 0) ++n;
    if (n == units) throw DeserializationError();
    AdsString s(n, u'\0');
    qx::kel::ConvertWideFromLittleEndian(cursor, s.begin(), n);
    out.swap(s);
    cursor += 2 * (n + 1);
}

bool HoldsZero(const AdsString& s) {
    for (uint32_t i = 0; i < s.length(); ++i)
        if (s.c_str()[i] == 0) return true;
    return false;
}

// Appends size bytes written by write(cursor, end), all or nothing. A buffer that cannot grow,
// for its size or for want of memory, raises BufferOverflow.
template <class Writer>
void AppendEntry(qx::kel::AutoBuffer& buffer, uint32_t size, Writer&& write) {
    if (uint64_t(buffer.size()) + size > 0xFFFFFFFFu)
        qx::kel::exception::Raise<BufferOverflow>(k_GROW);
    try {
        qx::kel::AppendSerialized(buffer, size, write);
    } catch (const std::bad_alloc&) {
        qx::kel::exception::Raise<BufferOverflow>(k_GROW);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// AdMapValue

AdMapValue::AdMapValue() : slot{0, 0, 0}, data(nullptr), length(0) {}

AdMapValue::AdMapValue(uint16_t port, const AdsString& n, const AdsString& t, const uint8_t* d,
                       uint32_t len)
    : slot{port, 0, 0}, name(n), type(t), data(nullptr), length(0) {
    setData(len, d);
}

AdMapValue::AdMapValue(uint16_t slotNumber, uint16_t port, const AdsString& n,
                       const AdsString& t, const uint8_t* d, uint32_t len)
    : AdMapValue() {
    assign(slotNumber, port, n, t, d, len);
}

AdMapValue::AdMapValue(const AdMapValue& other)
    : slot{other.slot[0], other.slot[1], other.slot[2]},
      name(other.name),
      type(other.type),
      data(nullptr),
      length(0) {
    setData(other.length, other.data);
}

AdMapValue& AdMapValue::operator=(const AdMapValue& other) {
    if (this != &other) {
        AdsString n(other.name);
        AdsString t(other.type);
        setData(other.length, other.data);
        name.swap(n);
        type.swap(t);
        std::memcpy(slot, other.slot, sizeof slot);
    }
    return *this;
}

AdMapValue::~AdMapValue() { delete[] data; }

void AdMapValue::assign(uint16_t slotNumber, uint16_t port, const AdsString& n,
                        const AdsString& t, const uint8_t* d, uint32_t len) {
    AdsString nn(n);
    AdsString tt(t);
    setData(len, d);
    name.swap(nn);
    type.swap(tt);
    setSlot(slotNumber, port);
}

void AdMapValue::setSlot(uint16_t slotNumber, uint16_t port) {
    if (slotNumber >= 1 && slotNumber <= 3) slot[slotNumber - 1] = port;
}

bool AdMapValue::getSlot(uint16_t slotNumber, uint16_t& port) const {
    if (slotNumber < 1 || slotNumber > 3) {
        port = 0;
        return false;
    }
    port = slot[slotNumber - 1];
    return port != 0;
}

void AdMapValue::setData(uint32_t len, const uint8_t* bytes) {
    // Allocate first, so that a failure keeps the old data.
    uint8_t* fresh = nullptr;
    if (bytes == nullptr) len = 0;
    if (len != 0) {
        fresh = new uint8_t[len];
        std::memcpy(fresh, bytes, len);
    }
    delete[] data;
    data = fresh;
    length = len;
}

uint32_t AdMapValue::countSlots() const {
    return uint32_t(slot[0] != 0) + uint32_t(slot[1] != 0) + uint32_t(slot[2] != 0);
}

void AdMapValue::mergeFrom(const AdMapValue& source, bool& wasEmpty) {
    if (this == &source) {
        wasEmpty = countSlots() == 0;
        return;
    }
    AdsString n(source.name);
    AdsString t(source.type);
    setData(source.length, source.data);
    wasEmpty = countSlots() == 0;
    name.swap(n);
    type.swap(t);
    for (int i = 0; i < 3; ++i)
        if (source.slot[i] != 0) slot[i] = source.slot[i];
}

uint32_t AdMapValue::SerializedSize() const {
    uint32_t size = SafeAdd(qx::kel::SerializedSize(name), qx::kel::SerializedSize(type));
    size = SafeAdd(size, 2 + 4 * countSlots() + 4);
    return SafeAdd(size, length);
}

void AdMapValue::WriteNew(uint8_t*& cursor, const uint8_t* end) const {
    if (Left(cursor, end) < SerializedSize()) throw BufferOverflow();
    uint8_t* c = cursor;
    qx::kel::Serialize(name, c, end);
    qx::kel::Serialize(type, c, end);
    WriteLE<uint16_t>(c, uint16_t(countSlots()));
    for (uint16_t i = 0; i < 3; ++i) {
        if (slot[i] == 0) continue;
        WriteLE<uint16_t>(c, uint16_t(i + 1));
        WritePort(c, slot[i]);
    }
    WriteLE<uint32_t>(c, length);
    if (length != 0) std::memcpy(c, data, length);
    cursor = c + length;
}

uint32_t AdMapValue::OldSize() const {
    uint32_t size = SafeAdd(2, SafeAdd(OldStringSize(name), OldStringSize(type)));
    return SafeAdd(SafeAdd(size, 4), length);
}

void AdMapValue::WriteOld(uint8_t*& cursor, const uint8_t* end) const {
    if (Left(cursor, end) < OldSize()) throw BufferOverflow();
    uint8_t* c = cursor;
    WritePort(c, slot[0]);
    WriteOldString(c, name);
    WriteOldString(c, type);
    WriteLE<uint32_t>(c, length);
    if (length != 0) std::memcpy(c, data, length);
    cursor = c + length;
}

void AdMapValue::ReadOld(const uint8_t*& cursor, const uint8_t* end) {
    const uint8_t* c = cursor;
    uint16_t port = 0;
    if (Left(c, end) < 2) throw DeserializationError();
    port = ReadPort(c, end);
    AdsString n, t;
    ReadOldString(c, end, n);
    ReadOldString(c, end, t);
    uint32_t len = ReadLE<uint32_t>(c, end);
    if (len > Left(c, end)) throw DeserializationError();
    setData(len, c);
    name.swap(n);
    type.swap(t);
    slot[0] = port;
    slot[1] = 0;
    slot[2] = 0;
    cursor = c + len;
}

void AdMapValue::ReadNew(const uint8_t*& cursor, const uint8_t* end) {
    const uint8_t* c = cursor;
    AdsString n, t;
    qx::kel::Deserialize(n, c, end);
    qx::kel::Deserialize(t, c, end);
    uint16_t ports[3] = {0, 0, 0};
    uint16_t k = ReadLE<uint16_t>(c, end);
    for (uint32_t i = 0; i < k; ++i) {
        uint16_t number = ReadLE<uint16_t>(c, end);
        uint16_t port = ReadPort(c, end);
        if (number >= 1 && number <= 3) ports[number - 1] = port;
    }
    uint32_t len = ReadLE<uint32_t>(c, end);
    if (len > Left(c, end)) throw DeserializationError();
    setData(len, c);
    name.swap(n);
    type.swap(t);
    std::memcpy(slot, ports, sizeof slot);
    cursor = c + len;
}

// ---------------------------------------------------------------------------------------------
// AdsMap

// A "/" or "\\" of the name is written after a "\\", so that the first bare "/" always ends the
// name: ("a/b", "c") and ("a", "b/c") never share a key. Names without either character keep
// the plain form name/type.
AdsString AdsMap::MakeKey(const AdsString& name, const AdsString& type) {
    AdsString key;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\') key += u"\\";
        key.append(&c, 1);
    }
    key += u"/";
    key.append(type.c_str(), type.length());
    return key;
}

bool AdsMap::SplitKey(const AdsString& key, AdsString& name, AdsString& type) {
    AdsString n;
    const uint32_t length = key.length();
    for (uint32_t i = 0; i < length; ++i) {
        char16_t c = key[i];
        if (c == u'/') {
            AdsString t = key.substr(i + 1, 0xFFFFFFFFu);
            name.swap(n);
            type.swap(t);
            return true;
        }
        if (c == u'\\' && i + 1 < length) c = key[++i];
        n.append(&c, 1);
    }
    return false;
}

void AdsMap::SerializeEntry(qx::kel::AutoBuffer& buffer, const AdsString& name,
                            const AdsString& type, const AdMapValue& value, int form) {
    if (form == k_OLD_FORM) {
        // A zero character would end the string early on the wire and shift every later
        // field for the reader.
        if (HoldsZero(name) || HoldsZero(type) || HoldsZero(value.name) || HoldsZero(value.type))
            throw qx::kel::exception::InvalidArgument();
        uint32_t size = SafeAdd(SafeAdd(OldStringSize(name), OldStringSize(type)), value.OldSize());
        AppendEntry(buffer, size, [&](uint8_t*& c, const uint8_t* end) {
            WriteOldString(c, name);
            WriteOldString(c, type);
            value.WriteOld(c, end);
        });
        return;
    }
    uint32_t size = SafeAdd(SafeAdd(qx::kel::SerializedSize(name), qx::kel::SerializedSize(type)),
                            value.SerializedSize());
    AppendEntry(buffer, size, [&](uint8_t*& c, const uint8_t* end) {
        qx::kel::Serialize(name, c, end);
        qx::kel::Serialize(type, c, end);
        value.WriteNew(c, end);
    });
}

bool AdsMap::ReadEntry(const uint8_t*& cursor, const uint8_t* end, int form, AdsString& name,
                       AdsString& type, AdMapValue& value) {
    const uint8_t* c = cursor;
    AdsString n, t;
    AdMapValue v;
    try {
        if (form == k_OLD_FORM) {
            ReadOldString(c, end, n);
            ReadOldString(c, end, t);
            v.ReadOld(c, end);
        } else {
            qx::kel::Deserialize(n, c, end);
            qx::kel::Deserialize(t, c, end);
            v.ReadNew(c, end);
        }
    } catch (const qx::kel::exception::Exception&) {
        // Every reader failure (short fields, malformed UTF-8, ...) is a malformed entry.
        return false;
    }
    name.swap(n);
    type.swap(t);
    value = v;
    cursor = c;
    return true;
}

bool AdsMap::Deserialize(const uint8_t*& cursor, const uint8_t* end, int form) {
    Hold hold(lock);
    entries.clear();
    uint32_t count = 0;
    if (form != k_OLD_FORM) {
        if (Left(cursor, end) < 4) return false;
        count = ReadLE<uint32_t>(cursor, end);
    }
    for (uint32_t i = 0;; ++i) {
        // A new-form list holds exactly its count of entries: fewer means it was cut short, more
        // that it is not the list it claims to be.
        if (cursor >= end) return form == k_OLD_FORM || i == count;
        if (form != k_OLD_FORM && i == count) return false;
        AdsString name, type;
        AdMapValue value;
        if (!ReadEntry(cursor, end, form, name, type, value)) return false;
        bool wasEmpty = false;
        Insert(name, type, value, wasEmpty);
    }
}

void AdsMap::Insert(const AdsString& name, const AdsString& type, const AdMapValue& value,
                    bool& wasEmpty) {
    AdsString key = MakeKey(name, type);
    Hold hold(lock);
    auto it = entries.find(key);
    if (it == entries.end()) it = entries.emplace(key, AdMapValue()).first;
    it->second.mergeFrom(value, wasEmpty);
}

int32_t AdsMap::GetSlot(const AdsString& name, const AdsString& type, uint16_t slotNumber,
                        uint16_t& port) const {
    AdsString key = MakeKey(name, type);
    Hold hold(lock);
    auto it = entries.find(key);
    if (it == entries.end()) return k_NO_SUCH_PORT;
    return it->second.getSlot(slotNumber, port) ? 0 : k_NO_SUCH_PORT;
}

void AdsMap::swap(AdsMap& other) {
    if (&other == this) return;
    Hold mine(lock);
    Hold theirs(other.lock);
    entries.swap(other.entries);
}

uint32_t AdsMap::size() const {
    Hold hold(lock);
    return uint32_t(entries.size());
}

void AdsMap::FillServiceData(const AdMapValue& value, ServiceDataRecord& record, bool withSlots,
                             bool withStrings) {
    if (withSlots) {
        for (unsigned short i = 0; i < 3; ++i) {
            if (value.slot[i] == 0) continue;
            record.slotIndexes.push_back(static_cast<unsigned short>(i + 1));
            record.slotPorts.push_back(value.slot[i]);
        }
    }
    if (withStrings) {
        record.valueName = value.name;
        record.valueType = value.type;
        if (value.length != 0) {
            qx::kel::AutoBuffer copy;
            copy.append(value.data, value.length);
            record.data = copy;
        }
    }
}

void AdsMap::Export(qx::kel::Vector<ServiceDataRecord>& out, bool withSlots,
                    bool withStrings) const {
    Hold hold(lock);
    uint32_t first = out.size();
    out.resize(first + uint32_t(entries.size()), ServiceDataRecord());
    uint32_t n = first;
    for (const auto& [key, value] : entries) {
        ServiceDataRecord& record = out[n++];
        if (!SplitKey(key, record.name, record.type)) record.name = key;
        FillServiceData(value, record, withSlots, withStrings);
    }
}

void AdsMap::Enumerate(qx::kel::Vector<AdEnumRecord>& out) const {
    Hold hold(lock);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        AdsString name, type;
        AdMapValue value;
        if (!GetNameTypeValue(it, name, type, value)) continue;
        AdEnumRecord record;
        std::memset(&record, 0, sizeof record);
        record.tag = AdEnumRecord::k_TAG;
        record.form = AdEnumRecord::k_FORM;
        record.serviceTypeCode = ServiceTypeCode(type);
        record.name = qx::kel::AllocCountedString(name.c_str());
        try {
            out.push_back(record);
        } catch (...) {
            FreeCountedString(record.name);
            throw;
        }
    }
}

bool GetNameTypeValue(AdsMap::Entries::const_iterator position, AdsString& name,
                      AdsString& type, AdMapValue& value) {
    AdsString n, t;
    if (!AdsMap::SplitKey(position->first, n, t)) return false;
    value = position->second;
    name.swap(n);
    type.swap(t);
    return true;
}

uint16_t ServiceTypeCode(const AdsString& type) {
    if (type == AdsString(u"PROCESS")) return 2;
    if (type == AdsString(u"TAMBRIL")) return 9;
    if (type == AdsString(u"AlarmServer")) return 25;
    return 0;
}
