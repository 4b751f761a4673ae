#pragma once
// The variant payload library: the shared, reference-counted objects that a VarData holds for
// its strings, raw bytes, cells, vectors, dictionaries, time values and flexible data.
//
// Every payload is a component object: QueryInterface, AddRef, Release, then IVarDataGuts'
// operations. Each constructor answers a new object holding one reference, or null when the
// object cannot be made (out of memory, or arguments it cannot take).

#include <cstdint>

#include "platform/guts_com.h"
#include "qx/kel/AbsTime.h"

struct VarData;

// {CC498482-9CDC-11D1-9AA3-0000C0FB83D0}
inline constexpr _GUID IID_IVarDataAnsi = {
    0xCC498482, 0x9CDC, 0x11D1, {0x9A, 0xA3, 0x00, 0x00, 0xC0, 0xFB, 0x83, 0xD0}};
// {DFDA5DA0-D895-11D1-86BF-00A0246DF448}
inline constexpr _GUID IID_IVarDataRaw = {
    0xDFDA5DA0, 0xD895, 0x11D1, {0x86, 0xBF, 0x00, 0xA0, 0x24, 0x6D, 0xF4, 0x48}};
// {C1425DA3-5C33-4968-9AD8-FBE6517CCAE3}
inline constexpr _GUID IID_IVarDataFlexData2 = {
    0xC1425DA3, 0x5C33, 0x4968, {0x9A, 0xD8, 0xFB, 0xE6, 0x51, 0x7C, 0xCA, 0xE3}};
// {CDE9AC02-E00D-46D4-8F73-BD94B8F6DC43}
inline constexpr _GUID IID_IVarDataGuts = {
    0xCDE9AC02, 0xE00D, 0x46D4, {0x8F, 0x73, 0xBD, 0x94, 0xB8, 0xF6, 0xDC, 0x43}};
// {454C564B-3AE6-484E-AD4C-5CBEA096DB4D}
inline constexpr _GUID IID_IVarDataUnicode = {
    0x454C564B, 0x3AE6, 0x484E, {0xAD, 0x4C, 0x5C, 0xBE, 0xA0, 0x96, 0xDB, 0x4D}};
// {3D86EBAB-023A-4867-8CFD-B464874DF03B}
inline constexpr _GUID IID_IVarDataCell = {
    0x3D86EBAB, 0x023A, 0x4867, {0x8C, 0xFD, 0xB4, 0x64, 0x87, 0x4D, 0xF0, 0x3B}};
// {CA4AA4D4-AFC6-45B1-8523-C64351684499}
inline constexpr _GUID IID_IVarDataVector = {
    0xCA4AA4D4, 0xAFC6, 0x45B1, {0x85, 0x23, 0xC6, 0x43, 0x51, 0x68, 0x44, 0x99}};
// {32A33EBC-0010-469F-9AB7-DFDE8FD4A682}
inline constexpr _GUID IID_IVarDataDictionary = {
    0x32A33EBC, 0x0010, 0x469F, {0x9A, 0xB7, 0xDF, 0xDE, 0x8F, 0xD4, 0xA6, 0x82}};
// {279145E1-33B4-4CA8-A4BC-CF4CE07F692B}
inline constexpr _GUID IID_IVarDataTime = {
    0x279145E1, 0x33B4, 0x4CA8, {0xA4, 0xBC, 0xCF, 0x4C, 0xE0, 0x7F, 0x69, 0x2B}};

// What every payload answers. QueryInterface gives it for IID_IUnknown and IID_IVarDataGuts.
class IVarDataGuts : public IUnknown {
 public:
  // The VarData kind (low 16 bits of its tag) this payload was made for.
  virtual uint32_t Kind() = 0;
  // Truth value and number of the payload (see each constructor).
  virtual bool Truth() = 0;
  virtual double Number() = 0;
  // Characters of a text, bytes of raw data, elements of a vector, entries of a dictionary;
  // 0 for the other payloads.
  virtual uint32_t Count() = 0;
  // Negative, 0 or positive as this payload orders before, with or after `other`. Payloads of
  // different kinds order by kind. `a`, `b` and `c` are the caller's and are handed on to the
  // comparison of nested values; `type` is the holder's full tag.
  virtual int32_t Compare(IVarDataGuts* other, uint32_t a, uint32_t b, uint32_t c,
                          uint32_t type) = 0;
  // A new payload with the same contents (nested values shared), one reference; null when it
  // cannot be made.
  virtual IVarDataGuts* Clone() = 0;

 protected:
  ~IVarDataGuts() = default;
};

// IID_IVarDataAnsi: narrow text, terminated; the length excludes the terminator.
class IVarDataAnsi : public IUnknown {
 public:
  virtual const char* GetText() = 0;
  virtual uint32_t GetLength() = 0;

 protected:
  ~IVarDataAnsi() = default;
};

// IID_IVarDataUnicode: wide (16-bit) text, terminated.
class IVarDataUnicode : public IUnknown {
 public:
  virtual const char16_t* GetText() = 0;
  virtual uint32_t GetLength() = 0;

 protected:
  ~IVarDataUnicode() = default;
};

// IID_IVarDataRaw: a byte block.
class IVarDataRaw : public IUnknown {
 public:
  virtual void GetData(const void** data, uint32_t* length) = 0;

 protected:
  ~IVarDataRaw() = default;
};

// IID_IVarDataCell: two 16-bit numbers and one value.
class IVarDataCell : public IUnknown {
 public:
  virtual void GetNumbers(uint16_t* first, uint16_t* second) = 0;
  virtual void GetValue(VarData* value) = 0;  // a copy

 protected:
  ~IVarDataCell() = default;
};

// IID_IVarDataVector: values by index from 0. Setting beyond the end grows the vector, the new
// elements in between being empty values.
class IVarDataVector : public IUnknown {
 public:
  virtual bool GetElement(uint32_t index, VarData* element) = 0;  // false beyond the end
  virtual int32_t SetElement(uint32_t index, const VarData& element) = 0;

 protected:
  ~IVarDataVector() = default;
};

// IID_IVarDataDictionary: entries in the order they were first set; a key that compares equal
// to an existing key replaces that entry's value.
class IVarDataDictionary : public IUnknown {
 public:
  virtual int32_t SetEntry(const VarData& key, const VarData& value) = 0;
  virtual bool Lookup(const VarData& key, VarData* value) = 0;
  virtual bool GetEntry(uint32_t index, VarData* key, VarData* value) = 0;
  // Wide text describing the dictionary, written into `text` (terminated when it fits);
  // answers the length the whole text needs, without the terminator.
  virtual uint32_t Describe(char16_t* text, uint32_t capacity) = 0;

 protected:
  ~IVarDataDictionary() = default;
};

// IID_IVarDataTime: a 64.64 fixed-point time and its kind (0x100F or 0x1010).
class IVarDataTime : public IUnknown {
 public:
  virtual void GetTime(nQXSS100::tFixedPoint128<64u, true>* time) = 0;

 protected:
  ~IVarDataTime() = default;
};

// IID_IVarDataFlexData2: the value the flexible data wraps.
class IVarDataFlexData2 : public IUnknown {
 public:
  virtual int32_t GetValue(VarData* value) = 0;

 protected:
  ~IVarDataFlexData2() = default;
};

// Constructors. Texts and byte blocks are copied.
IVarDataGuts* NewAnsiGuts(const char* text);
IVarDataGuts* NewAnsiGutsLen(const char* text, uint32_t count);
IVarDataGuts* NewUnicodeGuts(const char16_t* text);
IVarDataGuts* NewUnicodeGutsLen(const char16_t* text, uint32_t count);
IVarDataGuts* NewRawGuts(const void* data, uint32_t count);
IVarDataGuts* NewCellGuts(uint16_t first, uint16_t second, VarData* value);
IVarDataGuts* NewVectorGuts();
IVarDataGuts* NewVarDataDictionary();
// `kind` is 0x100F (absolute time) or 0x1010 (fixed-point value); any other kind answers null.
IVarDataGuts* NewVarDataSSTimeValue(const nQXSS100::tFixedPoint128<64u, true>* time,
                                    uint32_t kind);
IVarDataGuts* NewVarDataFlexDataFromVarData(VarData* value);

// Readers of serialised payloads. On success the cursor is moved past what was read; on
// failure they answer null and leave the cursor where it was.
//
// Flexible data: a 32-bit little-endian byte count n, then n bytes holding exactly one value in
// the variant value's full serialised form, read by the reader installed below.
IVarDataGuts* DeserializeVarDataFlexData(const unsigned char** cursor, const unsigned char* end);
// The graphical language's variant is not supported here: always null.
IVarDataGuts* DeserializeVarDataGQVariant(const unsigned char** cursor,
                                          const unsigned char* end);

namespace vdguts {
// Reads one serialised value from [begin, end) into `out`, consuming all of it; false when the
// bytes are not exactly one well-formed value. The variant value's reader installs itself;
// until then flexible data cannot be read.
using ValueReader = bool (*)(const unsigned char* begin, const unsigned char* end, VarData* out);
void SetValueReader(ValueReader reader);
}  // namespace vdguts
