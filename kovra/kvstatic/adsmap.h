#pragma once

// The directory of one host's advertised services and its two wire forms.
//
// Each service is keyed by its name, "/" and its type, compared without regard to case, and
// carries an AdMapValue: three port slots, two strings the advertiser supplies and opaque data.
//
// Old entry form (UTF-16 little-endian strings, each ended by a zero unit; slot 1 only):
//   service name, service type, slot 1 port (most significant byte first), value name,
//   value type, data length (32-bit little-endian), data.
// New entry form (strings as a 32-bit little-endian byte count and UTF-8):
//   service name, service type, value name, value type, K (16-bit little-endian), K pairs of
//   slot number (16-bit little-endian) and port (most significant byte first), data length
//   (32-bit little-endian), data.
// A whole old-form map is its entries back to back; a new-form map is a 32-bit little-endian
// count followed by the entries.

#include <cstddef>
#include <cstdint>
#include <map>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"
#include "qx/kel/CriticalSection.h"

using AdsString = qx::kel::WideString;

class AdMapValue {
public:
    AdMapValue();
    // Slot 1 holds the port; slots 2 and 3 are 0.
    AdMapValue(uint16_t port, const AdsString& name, const AdsString& type, const uint8_t* data,
               uint32_t length);
    // Only the given slot (1..3) holds the port.
    AdMapValue(uint16_t slotNumber, uint16_t port, const AdsString& name, const AdsString& type,
               const uint8_t* data, uint32_t length);
    AdMapValue(const AdMapValue& other);
    AdMapValue& operator=(const AdMapValue& other);
    ~AdMapValue();

    void assign(uint16_t slotNumber, uint16_t port, const AdsString& name, const AdsString& type,
                const uint8_t* data, uint32_t length);
    // Numbers outside 1..3 are ignored.
    void setSlot(uint16_t slotNumber, uint16_t port);
    // True when the slot (1..3) holds a port; port is 0 otherwise.
    bool getSlot(uint16_t slotNumber, uint16_t& port) const;
    void setData(uint32_t length, const uint8_t* bytes);
    uint32_t countSlots() const;
    // Takes the source's strings and data and each of its non-zero slots; wasEmpty tells
    // whether this value had no port before.
    void mergeFrom(const AdMapValue& source, bool& wasEmpty);

    // Byte size of the value in the new form; raises qx::kel::exception::OutOfRange past 32
    // bits.
    uint32_t SerializedSize() const;
    // Writes the new form at cursor; raises qx::kel::exception::BufferOverflow when it does not
    // fit before end (nothing written).
    void WriteNew(uint8_t*& cursor, const uint8_t* end) const;
    // Byte size of the value in the old form.
    uint32_t OldSize() const;
    void WriteOld(uint8_t*& cursor, const uint8_t* end) const;
    // Readers raise qx::kel::exception::DeserializationError (or the text readers' own errors)
    // on malformed or short input; the value may then be partly changed, the cursor is not.
    void ReadOld(const uint8_t*& cursor, const uint8_t* end);
    void ReadNew(const uint8_t*& cursor, const uint8_t* end);

    uint16_t slot[3];
    AdsString name;
    AdsString type;
    uint8_t* data;  // null exactly when length is 0
    uint32_t length;
};

// One service as AdsMap::Export hands it out.
struct ServiceDataRecord {
    AdsString name;
    AdsString type;
    qx::kel::Vector<unsigned short> slotIndexes;  // numbers 1..3 of the non-zero slots
    qx::kel::Vector<unsigned short> slotPorts;    // their ports, parallel to slotIndexes
    AdsString valueName;
    AdsString valueType;
    qx::kel::AutoBuffer data;
};

// One service as AdsMap::Enumerate lists it for the host: a fixed record whose fields keep
// their natural sizes and alignment (the name is a full pointer).
struct AdEnumRecord {
    static constexpr uint32_t k_TAG = 143;
    static constexpr uint16_t k_FORM = 92;

    uint32_t tag;            // always k_TAG
    char16_t* name;          // counted copy of the service name; the host frees it
    uint16_t form;           // always k_FORM
    uint16_t reserved0;
    uint8_t reserved1[10];
    uint16_t serviceTypeCode;  // ServiceTypeCode of the service type
    uint8_t reserved2[48];
};

// The layout a 64-bit host compiles against.
static_assert(sizeof(void*) != 8 ||
              (offsetof(AdEnumRecord, name) == 8 && offsetof(AdEnumRecord, form) == 16 &&
               offsetof(AdEnumRecord, serviceTypeCode) == 30 && sizeof(AdEnumRecord) == 80));

class AdsMap {
public:
    using Entries = std::map<AdsString, AdMapValue>;

    enum Form { k_OLD_FORM = 0, k_NEW_FORM = 1 };

    // Result of GetSlot when there is no such entry or port.
    static constexpr int32_t k_NO_SUCH_PORT = int32_t(0x8ABC0005u);

    AdsMap() = default;
    AdsMap(const AdsMap&) = delete;
    AdsMap& operator=(const AdsMap&) = delete;

    // The key of a service: its name, "/" and its type; a "/" or "\\" inside the name is
    // preceded by a "\\", so that different (name, type) pairs never share a key.
    static AdsString MakeKey(const AdsString& name, const AdsString& type);
    // The name and type of a key made by MakeKey; false, touching nothing, when it holds no
    // bare "/".
    static bool SplitKey(const AdsString& key, AdsString& name, AdsString& type);

    // Appends one entry in the given form, all or nothing. Raises
    // qx::kel::exception::OutOfRange when a size passes 32 bits,
    // qx::kel::exception::BufferOverflow when the buffer cannot take it, and
    // qx::kel::exception::InvalidArgument for an old-form entry whose strings hold a zero
    // character (the form could not tell where they end).
    static void SerializeEntry(qx::kel::AutoBuffer& buffer, const AdsString& name,
                               const AdsString& type, const AdMapValue& value, int form);

    // Replaces the map with the entries read from [cursor, end). True when the data was read to
    // its end (in the new form: exactly its count of entries); false when an entry is malformed
    // or the list holds fewer or more entries than its count, with the entries read before kept.
    // Only std::bad_alloc leaves it.
    bool Deserialize(const uint8_t*& cursor, const uint8_t* end, int form);

    void Insert(const AdsString& name, const AdsString& type, const AdMapValue& value,
                bool& wasEmpty);
    // 0 with the port, or k_NO_SUCH_PORT.
    int32_t GetSlot(const AdsString& name, const AdsString& type, uint16_t slotNumber,
                    uint16_t& port) const;
    void Export(qx::kel::Vector<ServiceDataRecord>& out, bool withSlots, bool withStrings) const;
    void Enumerate(qx::kel::Vector<AdEnumRecord>& out) const;
    uint32_t size() const;
    // Exchanges the entries of the two maps.
    void swap(AdsMap& other);

    // Reads one entry; false (and nothing kept) when it is malformed or short.
    static bool ReadEntry(const uint8_t*& cursor, const uint8_t* end, int form, AdsString& name,
                          AdsString& type, AdMapValue& value);

private:
    static void FillServiceData(const AdMapValue& value, ServiceDataRecord& record,
                                bool withSlots, bool withStrings);

    mutable qx::kel::CriticalSection lock;
    Entries entries;
};

// Splits the entry's key into name and type (AdsMap::SplitKey) and copies its value; false,
// touching nothing, when the key holds no bare "/".
bool GetNameTypeValue(AdsMap::Entries::const_iterator position, AdsString& name,
                      AdsString& type, AdMapValue& value);

// 2 for "PROCESS", 9 for "TAMBRIL", 25 for "AlarmServer" (without regard to case), else 0.
uint16_t ServiceTypeCode(const AdsString& type);
