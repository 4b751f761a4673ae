#include "kovra/kvstatic/vardata.h"

#include <new>

#include "kovra/kvstatic/vardata_face.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"

namespace {

// A payload constructor answering null for contents that are there means the object could not
// be made; leaving an empty value would look like success.
IVarDataGuts* made(IVarDataGuts* g) {
  if (!g) throw std::bad_alloc();
  return g;
}

IVarDataGuts* ansiGuts(const char* text) {
  return (text && *text) ? made(NewAnsiGuts(text)) : nullptr;
}
IVarDataGuts* unicodeGuts(const char16_t* text) {
  return (text && *text) ? made(NewUnicodeGuts(text)) : nullptr;
}
IVarDataGuts* ansiGuts(const char* text, uint32_t count) {
  return (text && count) ? made(NewAnsiGutsLen(text, count)) : nullptr;
}
IVarDataGuts* unicodeGuts(const char16_t* text, uint32_t count) {
  return (text && count) ? made(NewUnicodeGutsLen(text, count)) : nullptr;
}
IVarDataGuts* rawGuts(const void* data, uint32_t count) {
  return (data && count) ? made(NewRawGuts(data, count)) : nullptr;
}

bool isTimeKind(uint32_t kind) { return kind == VAR_ABSTIME || kind == VAR_TIMEVALUE; }

}  // namespace

void VarData::adopt(uint32_t kind, IVarDataGuts* g) noexcept {
  Clear();
  setPayload(g);
  type = kind;
}

VarData::VarData(const char* text) : VarData() { adopt(VAR_ANSI, ansiGuts(text)); }
VarData::VarData(const char16_t* text) : VarData() { adopt(VAR_UNICODE, unicodeGuts(text)); }
VarData::VarData(const char* text, uint32_t count) : VarData() {
  adopt(VAR_ANSI, ansiGuts(text, count));
}
VarData::VarData(const char16_t* text, uint32_t count) : VarData() {
  adopt(VAR_UNICODE, unicodeGuts(text, count));
}
VarData::VarData(const qx::kel::StringBase<char>& text) : VarData() {
  adopt(VAR_ANSI, ansiGuts(text.c_str(), text.length()));
}
VarData::VarData(const qx::kel::StringBase<char16_t>& text) : VarData() {
  adopt(VAR_UNICODE, unicodeGuts(text.c_str(), text.length()));
}
VarData::VarData(const void* data, uint32_t count) : VarData() {
  adopt(VAR_RAW, rawGuts(data, count));
}

VarData::VarData(uint16_t first, uint16_t second, const VarData& content) : VarData() {
  IVarDataGuts* g = nullptr;
  if (first != 0 || second != 0 || content.Kind() != VAR_NULL) {
    VarData copy(content);
    g = made(NewCellGuts(first, second, &copy));
  }
  adopt(VAR_CELL, g);
}

VarData::VarData(DictionaryTag) : VarData() { adopt(VAR_DICTIONARY, made(NewVarDataDictionary())); }

VarData::VarData(const qx::kel::AbsTime& time) : VarData(time, VAR_ABSTIME) {}

VarData::VarData(const nQXSS100::tFixedPoint128<64u, true>& time)
    : VarData(time, VAR_TIMEVALUE) {}

VarData::VarData(const nQXSS100::tFixedPoint128<64u, true>& time, uint32_t kind) : VarData() {
  if (!isTimeKind(kind)) throw TypeErrorException();
  adopt(kind, made(NewVarDataSSTimeValue(&time, kind)));
}

VarData& VarData::operator=(const char16_t* text) {
  adopt(VAR_UNICODE, unicodeGuts(text));
  return *this;
}

VarData& VarData::operator=(const char* text) {
  adopt(VAR_ANSI, ansiGuts(text));
  return *this;
}

void VarData::SetRaw(const void* data, uint32_t count) { adopt(VAR_RAW, rawGuts(data, count)); }

bool VarData::GetAnsi(const char*& text, uint32_t& length) const {
  if (Kind() != VAR_ANSI) return false;
  IVarDataGuts* const g = payload();
  if (!g) {
    text = "";
    length = 0;
    return true;
  }
  IVarDataAnsi* a = nullptr;
  if (g->QueryInterface(IID_IVarDataAnsi, reinterpret_cast<void**>(&a)) < 0 || !a) {
    text = "";
    length = 0;
    return true;
  }
  // The text lives as long as the payload, which this value keeps.
  text = a->GetText();
  length = a->GetLength();
  a->Release();
  return true;
}

qx::kel::StringBase<char> VarData::ToAnsiString() const {
  if (Kind() != VAR_ANSI) throw TypeErrorException();
  const char* text = nullptr;
  uint32_t length = 0;
  GetAnsi(text, length);
  return qx::kel::StringBase<char>(text, length);
}

qx::kel::StringBase<char16_t> VarData::ToWideString() const {
  if (Kind() != VAR_UNICODE) throw TypeErrorException();
  IVarDataGuts* const g = payload();
  IVarDataUnicode* u = nullptr;
  if (!g || g->QueryInterface(IID_IVarDataUnicode, reinterpret_cast<void**>(&u)) < 0 || !u) {
    return qx::kel::StringBase<char16_t>();
  }
  struct Releaser {
    IVarDataUnicode* p;
    ~Releaser() { p->Release(); }
  } const hold{u};
  return qx::kel::StringBase<char16_t>(u->GetText(), u->GetLength());
}

bool VarData::GetRaw(const void*& data, uint32_t& length) const {
  if (Kind() != VAR_RAW) return false;
  data = nullptr;
  length = 0;
  IVarDataGuts* const g = payload();
  if (!g) return true;
  IVarDataRaw* r = nullptr;
  if (g->QueryInterface(IID_IVarDataRaw, reinterpret_cast<void**>(&r)) < 0 || !r) return true;
  r->GetData(&data, &length);
  r->Release();
  return true;
}

using vardata_detail::faceOf;

void VarData::MakeUnique() {
  IVarDataGuts* const g = payload();
  if (!g || ((type & VAR_CONTAINER_BIT) == 0 && Kind() != VAR_DICTIONARY)) return;
  g->AddRef();
  if (g->Release() <= 1) return;
  IVarDataGuts* const copy = made(g->Clone());
  setPayload(copy);
  g->Release();
}

void VarData::SetElement(uint32_t index, const VarData& element) {
  VarData const e(element);  // `element` may live inside this value
  if (Kind() != VAR_VECTOR || !payload()) {
    VarData vector;
    vector.adopt(VAR_VECTOR, made(NewVectorGuts()));
    // A vector without a payload has no elements; anything else becomes element 0.
    if (Kind() != VAR_VECTOR) vector.SetElement(0, *this);
    vector.SetElement(index, e);
    Swap(vector);
    return;
  }
  MakeUnique();
  IVarDataVector* const v = faceOf<IVarDataVector>(payload(), IID_IVarDataVector);
  if (!v) throw TypeErrorException();
  int32_t const r = v->SetElement(index, e);
  v->Release();
  if (r == E_INVALIDARG) throw qx::kel::exception::OutOfRange();
  if (r < 0) throw std::bad_alloc();
}

void VarData::SetEntry(const VarData& key, const VarData& entry) {
  CheckType(VAR_DICTIONARY);
  VarData const k(key), e(entry);  // either may live inside this value
  if (!payload()) adopt(type, made(NewVarDataDictionary()));
  MakeUnique();
  IVarDataDictionary* const d = faceOf<IVarDataDictionary>(payload(), IID_IVarDataDictionary);
  if (!d) throw TypeErrorException();
  int32_t const r = d->SetEntry(k, e);
  d->Release();
  if (r < 0) throw std::bad_alloc();
}
