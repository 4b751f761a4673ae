// The payload objects of the variant payload library.

#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_interfaces.h"
#include "platform/guts_seam.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/Atomic.h"

namespace {

// Implements the payload objects a VarData points to, one class per kind, over a shared base that
// holds the reference count and interface lookup. The constructor functions at the end, and Clone,
// build objects through one creation helper, which answers null on a refused or out-of-memory
// construction. Cells, vectors, dictionaries and flexible data hold VarData values themselves, so
// their comparisons go back through VarData::Compare and recurse with the nesting. Process-wide
// atomics hold the forced-failure count, the number of live payloads and the reader that flexible
// data needs, which must be installed before any is deserialised.
constexpr int32_t k_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);

// The largest element count of a vector: its storage size must stay a 32-bit quantity.
constexpr uint32_t k_MAX_ELEMENTS = 0xFFFFFFFFu / sizeof(VarData);

// Constructions still to be refused; zero or less refuses none.
std::atomic<int32_t> g_failNext{0};
// Raised in the Guts constructor and lowered in its destructor, so clones count too.
std::atomic<int32_t> g_live{0};
// Null until SetValueReader runs. The initialisation is constant, so it cannot overwrite a reader
// installed by another source's start-up code.
std::atomic<vdguts::ValueReader> g_reader{nullptr};

// Takes one refusal from the counter, if any is left. With a count of 2, the next two calls answer
// true and the third finds 0 and answers false.
bool failThisConstruction() {
  int32_t n = g_failNext.load();
  while (n > 0) {
    // A failed exchange reloads n and the loop tests it again, so concurrent constructions never
    // use the same refusal twice or push the counter below zero.
    if (g_failNext.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Every construction goes through here: null when the seam says so or memory runs out.
template <class T, class... A>
T* create(A&&... args) {
  // Tested before the allocation, so a refused construction never touches the live count.
  if (failThisConstruction()) return nullptr;
  try {
    // If a member's copy runs out of memory, the finished Guts base is destroyed again and the
    // live count comes back down.
    return new T(std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool sameIid(const _GUID& a, const _GUID& b) { return a == b; }

// Left without a body, so an interface that has no specialisation below fails to build instead of
// matching a wrong identifier.
template <class F>
const _GUID& iidOf();
template <>
const _GUID& iidOf<IVarDataAnsi>() { return IID_IVarDataAnsi; }
template <>
const _GUID& iidOf<IVarDataUnicode>() { return IID_IVarDataUnicode; }
template <>
const _GUID& iidOf<IVarDataRaw>() { return IID_IVarDataRaw; }
template <>
const _GUID& iidOf<IVarDataCell>() { return IID_IVarDataCell; }
template <>
const _GUID& iidOf<IVarDataVector>() { return IID_IVarDataVector; }
template <>
const _GUID& iidOf<IVarDataDictionary>() { return IID_IVarDataDictionary; }
template <>
const _GUID& iidOf<IVarDataTime>() { return IID_IVarDataTime; }
template <>
const _GUID& iidOf<IVarDataFlexData2>() { return IID_IVarDataFlexData2; }

// Takes a 64-bit difference because two sizes may lie further apart than an int32_t can hold;
// sizes 3 and 5 give -2, answered as -1.
int32_t sign(int64_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The order of two values, as the payloads need it for nested values and dictionary keys: the
// variant value's own order.
int32_t compareValues(const VarData& x, const VarData& y, uint32_t a, uint32_t b, uint32_t c) {
  return x.Compare(y, a, b, c);
}

// Orders by code unit, then by length: "ab" comes before "abc". Embedded zeros count like other
// characters.
template <class Ch>
int32_t compareTexts(const std::basic_string<Ch>& x, const std::basic_string<Ch>& y) {
  size_t const n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared unsigned, so the narrow character 0xE9 sorts after 'z' (0x7A) even where char is
    // signed.
    auto const cx = static_cast<std::make_unsigned_t<Ch>>(x[i]);
    auto const cy = static_cast<std::make_unsigned_t<Ch>>(y[i]);
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return sign(static_cast<int64_t>(x.size()) - static_cast<int64_t>(y.size()));
}

// A text's number: the whole text (spaces around it aside) read as a decimal number, else 0.
template <class Ch>
double numberOf(const std::basic_string<Ch>& text) {
  std::string narrow;
  for (Ch ch : text) {
    auto const u = static_cast<std::make_unsigned_t<Ch>>(ch);
    // One character outside ASCII makes the whole text no number; this also keeps the narrowing
    // below lossless.
    if (u >= 0x80) return 0.0;
    narrow.push_back(static_cast<char>(u));
  }
  size_t b = narrow.find_first_not_of(' ');
  if (b == std::string::npos) return 0.0;
  size_t const e = narrow.find_last_not_of(' ') + 1;
  // from_chars accepts no leading plus, so it is stepped over: " +2.5 " parses as "2.5". In "+-5"
  // the plus stays, the parse fails and the answer is 0.
  if (narrow[b] == '+' && b + 1 < e && narrow[b + 1] != '-') ++b;
  double d = 0.0;
  auto const r = std::from_chars(narrow.data() + b, narrow.data() + e, d);
  // The parse must end at the last non-space character: "12abc" stops at 'a' and gives 0, as does
  // an out-of-range "1e999".
  return (r.ec == std::errc() && r.ptr == narrow.data() + e) ? d : 0.0;
}

// Reference count, identity and interface lookup shared by every payload object.
template <class... Faces>
class Guts : public IVarDataGuts, public Faces... {
 public:
  Guts() {
    // The first reference belongs to whoever asked for the object; no AddRef follows construction.
    qx::kel::osdep::AtomicInit(&count_, 1);
    g_live.fetch_add(1);
  }
  Guts(const Guts&) = delete;
  Guts& operator=(const Guts&) = delete;

  int32_t QueryInterface(const _GUID& iid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    void* face = nullptr;
    if (sameIid(iid, IID_IUnknown) || sameIid(iid, IID_IVarDataGuts)) {
      // IUnknown is a base of both IVarDataGuts and each face, so the cast must name one path.
      // Both identifiers give this same address whichever face is asked, which lets callers
      // compare objects by identity.
      face = static_cast<IVarDataGuts*>(this);
    } else {
      (tryFace<Faces>(iid, face), ...);
    }
    if (!face) return E_NOINTERFACE;
    AddRef();
    *out = face;
    return S_OK;
  }
  uint32_t AddRef() override { return qx::kel::osdep::AtomicIncrement(&count_); }
  uint32_t Release() override {
    uint32_t const n = qx::kel::osdep::AtomicDecrement(&count_);
    // Decides on the answered count, not on a second read of count_: once this reference is gone,
    // another thread may already have destroyed the object.
    if (n == 0) delete this;
    return n;
  }

 protected:
  // The cast moves the pointer to the F part of the object, so the caller must turn the void
  // pointer back into exactly F.
  template <class F>
  void tryFace(const _GUID& iid, void*& face) {
    if (!face && sameIid(iid, iidOf<F>())) face = static_cast<F*>(this);
  }

  // Virtual, because Release deletes through this base and the derived members must go too;
  // protected, so outside code has to use Release.
  virtual ~Guts() {
    qx::kel::osdep::AtomicDestroy(&count_);
    g_live.fetch_sub(1);
  }

  // The order for payloads that cannot be compared by content. `other` must not be null.
  int32_t kindOrder(IVarDataGuts* other) {
    return static_cast<int32_t>(Kind()) - static_cast<int32_t>(other->Kind());
  }

 private:
  // Touched only through the osdep atomic operations.
  uint32_t volatile count_;
};

// One class for narrow and wide text; K is the kind it reports and Face the interface it offers.
// The text never changes after construction.
template <class Ch, class Face, uint32_t K>
class TextGuts final : public Guts<Face> {
 public:
  explicit TextGuts(std::basic_string<Ch> text) : text_(std::move(text)) {}
  uint32_t Kind() override { return K; }
  bool Truth() override { return !text_.empty(); }
  double Number() override { return numberOf(text_); }
  uint32_t Count() override { return static_cast<uint32_t>(text_.size()); }
  int32_t Compare(IVarDataGuts* other, uint32_t, uint32_t, uint32_t, uint32_t) override {
    // Null when `other` is another class; otherwise it opens up that object's private text.
    auto* const that = dynamic_cast<TextGuts*>(other);
    if (!that || other->Kind() != Kind()) return this->kindOrder(other);
    return compareTexts(text_, that->text_);
  }
  IVarDataGuts* Clone() override { return create<TextGuts>(text_); }
  // The pointer belongs to the payload and stays good only while a reference is held.
  const Ch* GetText() override { return text_.c_str(); }
  uint32_t GetLength() override { return static_cast<uint32_t>(text_.size()); }

 private:
  std::basic_string<Ch> text_;
};
using AnsiGuts = TextGuts<char, IVarDataAnsi, VAR_ANSI>;
using UnicodeGuts = TextGuts<char16_t, IVarDataUnicode, VAR_UNICODE>;

class RawGuts final : public Guts<IVarDataRaw> {
 public:
  explicit RawGuts(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  uint32_t Kind() override { return VAR_RAW; }
  bool Truth() override { return !bytes_.empty(); }
  double Number() override { return 0.0; }
  uint32_t Count() override { return static_cast<uint32_t>(bytes_.size()); }
  int32_t Compare(IVarDataGuts* other, uint32_t, uint32_t, uint32_t, uint32_t) override {
    auto* const that = dynamic_cast<RawGuts*>(other);
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    auto const& o = that->bytes_;
    size_t const n = bytes_.size() < o.size() ? bytes_.size() : o.size();
    // An empty vector may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    int const c = n ? std::memcmp(bytes_.data(), o.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    // With a common prefix the shorter block comes first: {1,2} before {1,2,0}.
    return sign(static_cast<int64_t>(bytes_.size()) - static_cast<int64_t>(o.size()));
  }
  IVarDataGuts* Clone() override { return create<RawGuts>(bytes_); }
  void GetData(const void** data, uint32_t* length) override {
    // Empty data is answered as null with length 0; otherwise the pointer leads into this payload
    // and lives as long as it does.
    if (data) *data = bytes_.empty() ? nullptr : bytes_.data();
    if (length) *length = static_cast<uint32_t>(bytes_.size());
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Truth and number are those of the held value; the two 16-bit numbers play a part only in the
// order.
class CellGuts final : public Guts<IVarDataCell> {
 public:
  CellGuts(uint16_t first, uint16_t second, const VarData& content)
      : first_(first), second_(second), content_(content) {}
  uint32_t Kind() override { return VAR_CELL; }
  bool Truth() override { return content_.AsBool(); }
  double Number() override { return content_.AsDouble(); }
  uint32_t Count() override { return 0; }
  int32_t Compare(IVarDataGuts* other, uint32_t a, uint32_t b, uint32_t c, uint32_t) override {
    auto* const that = dynamic_cast<CellGuts*>(other);
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    auto* const o = that;
    // The first number outranks the second, and both outrank the value: (1, 9) comes before (2,
    // 0).
    if (first_ != o->first_) return first_ < o->first_ ? -1 : 1;
    if (second_ != o->second_) return second_ < o->second_ ? -1 : 1;
    return compareValues(content_, o->content_, a, b, c);
  }
  IVarDataGuts* Clone() override { return create<CellGuts>(first_, second_, content_); }
  void GetNumbers(uint16_t* first, uint16_t* second) override {
    if (first) *first = first_;
    if (second) *second = second_;
  }
  void GetValue(VarData* value) override {
    if (value) *value = content_;
  }

 private:
  uint16_t first_, second_;
  VarData content_;
};

class VectorGuts final : public Guts<IVarDataVector> {
 public:
  VectorGuts() = default;
  explicit VectorGuts(const std::vector<VarData>& elements) : elements_(elements) {}
  uint32_t Kind() override { return VAR_VECTOR; }
  bool Truth() override { return !elements_.empty(); }
  double Number() override { return 0.0; }
  uint32_t Count() override { return static_cast<uint32_t>(elements_.size()); }
  int32_t Compare(IVarDataGuts* other, uint32_t a, uint32_t b, uint32_t c, uint32_t) override {
    auto* const that = dynamic_cast<VectorGuts*>(other);
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    auto const& o = that->elements_;
    // The first unequal element decides; if the shorter vector runs out first, length does.
    for (size_t i = 0; i < elements_.size() && i < o.size(); ++i) {
      if (int32_t const r = compareValues(elements_[i], o[i], a, b, c)) return r;
    }
    return sign(static_cast<int64_t>(elements_.size()) - static_cast<int64_t>(o.size()));
  }
  IVarDataGuts* Clone() override { return create<VectorGuts>(elements_); }
  bool GetElement(uint32_t index, VarData* element) override {
    if (index >= elements_.size()) return false;
    if (element) *element = elements_[index];
    return true;
  }
  int32_t SetElement(uint32_t index, const VarData& element) override {
    // Refused before any growth, so a huge index costs no allocation.
    if (index >= k_MAX_ELEMENTS) return E_INVALIDARG;
    try {
      // Setting index 3 of an empty vector makes four elements, 0 to 2 being default values.
      if (index >= elements_.size()) elements_.resize(static_cast<size_t>(index) + 1);
    } catch (const std::bad_alloc&) {
      return k_E_OUTOFMEMORY;
    }
    elements_[index] = element;
    return S_OK;
  }

 private:
  std::vector<VarData> elements_;
};

// Entries keep insertion order in a vector, and a map finds a key's position in it. Entries are
// never removed or reordered once set, so stored positions stay right.
class DictionaryGuts final : public Guts<IVarDataDictionary> {
 public:
  using Entries = std::vector<std::pair<VarData, VarData>>;
  DictionaryGuts() = default;
  explicit DictionaryGuts(const Entries& entries) : entries_(entries) {
    // Rebuilt from the copied entries; their keys are already distinct, so each one gets its
    // position.
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  uint32_t Kind() override { return VAR_DICTIONARY; }
  bool Truth() override { return !entries_.empty(); }
  double Number() override { return 0.0; }
  uint32_t Count() override { return static_cast<uint32_t>(entries_.size()); }
  int32_t Compare(IVarDataGuts* other, uint32_t a, uint32_t b, uint32_t c, uint32_t) override {
    auto* const that = dynamic_cast<DictionaryGuts*>(other);
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    auto const& o = that->entries_;
    // Compared position by position, so two dictionaries with the same entries set in a different
    // order can compare unequal.
    for (size_t i = 0; i < entries_.size() && i < o.size(); ++i) {
      if (int32_t const r = compareValues(entries_[i].first, o[i].first, a, b, c)) return r;
      if (int32_t const r = compareValues(entries_[i].second, o[i].second, a, b, c)) return r;
    }
    return sign(static_cast<int64_t>(entries_.size()) - static_cast<int64_t>(o.size()));
  }
  IVarDataGuts* Clone() override { return create<DictionaryGuts>(entries_); }
  int32_t SetEntry(const VarData& key, const VarData& value) override {
    if (Index::iterator const it = index_.find(key); it != index_.end()) {
      // Only the value is replaced; the first key and its position stay.
      entries_[it->second].second = value;
      return S_OK;
    }
    // Halved because each entry stores two values.
    if (entries_.size() >= k_MAX_ELEMENTS / 2) return k_E_OUTOFMEMORY;
    try {
      entries_.emplace_back(key, value);
      try {
        index_.emplace(key, entries_.size() - 1);
      } catch (...) {
        // Without this a failed index insertion would leave an entry that is counted and listed
        // but that Lookup cannot find.
        entries_.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      return k_E_OUTOFMEMORY;
    }
    return S_OK;
  }
  bool Lookup(const VarData& key, VarData* value) override {
    Index::iterator const it = index_.find(key);
    if (it == index_.end()) return false;
    if (value) *value = entries_[it->second].second;
    return true;
  }
  bool GetEntry(uint32_t index, VarData* key, VarData* value) override {
    if (index >= entries_.size()) return false;
    if (key) *key = entries_[index].first;
    if (value) *value = entries_[index].second;
    return true;
  }
  uint32_t Describe(char16_t* text, uint32_t capacity) override {
    std::string const s = "Dictionary(" + std::to_string(entries_.size()) + ")";
    // Strictly greater, to leave room for the terminator. "Dictionary(12)" has 14 characters:
    // capacity 15 writes it, while 14 writes nothing and still answers 14.
    if (text && capacity > s.size()) {
      for (size_t i = 0; i < s.size(); ++i) text[i] = static_cast<char16_t>(s[i]);
      text[s.size()] = 0;
    }
    return static_cast<uint32_t>(s.size());
  }

 private:
  // Keys in the values' own order (a strict weak order), to the position of their entry: a
  // dictionary of many entries is built and searched without quadratic work.
  struct KeyLess {
    bool operator()(const VarData& x, const VarData& y) const {
      // Always the same three zeros, since the map needs one unchanging order; Compare passes on
      // its caller's numbers instead.
      return compareValues(x, y, 0, 0, 0) < 0;
    }
  };
  using Index = std::map<VarData, size_t, KeyLess>;
  Entries entries_;
  Index index_;
};

// Serves both time kinds, so the class alone does not tell them apart.
class TimeGuts final : public Guts<IVarDataTime> {
 public:
  using Fixed = nQXSS100::tFixedPoint128<64u, true>;
  TimeGuts(const Fixed& time, uint32_t kind) : time_(time), kind_(kind) {}
  uint32_t Kind() override { return kind_; }
  bool Truth() override { return !time_.isZero(); }
  double Number() override { return static_cast<double>(static_cast<long double>(time_)); }
  uint32_t Count() override { return 0; }
  int32_t Compare(IVarDataGuts* other, uint32_t, uint32_t, uint32_t, uint32_t) override {
    auto* const that = dynamic_cast<TimeGuts*>(other);
    // The kind test matters here: for 0x100F against 0x1010 the cast succeeds, yet they order by
    // kind (-1) whatever their times.
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    Fixed const& o = that->time_;
    return time_ < o ? -1 : (o < time_ ? 1 : 0);
  }
  IVarDataGuts* Clone() override { return create<TimeGuts>(time_, kind_); }
  void GetTime(Fixed* time) override {
    if (time) *time = time_;
  }

 private:
  Fixed time_;
  uint32_t kind_;
};

// Holds its own copy of the wrapped value and takes truth, number and order from it.
class FlexGuts final : public Guts<IVarDataFlexData2> {
 public:
  explicit FlexGuts(const VarData& value) : value_(value) {}
  uint32_t Kind() override { return VAR_FLEXDATA; }
  bool Truth() override { return value_.AsBool(); }
  double Number() override { return value_.AsDouble(); }
  uint32_t Count() override { return 0; }
  int32_t Compare(IVarDataGuts* other, uint32_t a, uint32_t b, uint32_t c, uint32_t) override {
    auto* const that = dynamic_cast<FlexGuts*>(other);
    if (!that || other->Kind() != Kind()) return kindOrder(other);
    return compareValues(value_, that->value_, a, b, c);
  }
  IVarDataGuts* Clone() override { return create<FlexGuts>(value_); }
  int32_t GetValue(VarData* value) override {
    // A missing target is an error here, whereas the cell's GetValue just ignores it.
    if (!value) return E_INVALIDARG;
    *value = value_;
    return S_OK;
  }

 private:
  VarData value_;
};

// Needs a non-null, terminated text; callers test for null first.
template <class Ch>
size_t textLength(const Ch* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Copies of caller texts: a failed allocation here is an object that cannot be made.
template <class G, class Ch>
IVarDataGuts* newText(const Ch* text, size_t count) {
  // Null is refused even with a count of 0, unlike in NewRawGuts.
  if (!text) return nullptr;
  try {
    // The string is built before create is entered, outside its handler, hence the handlers here.
    // A count beyond the string's maximum size throws length_error.
    return create<G>(std::basic_string<Ch>(text, count));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace

IVarDataGuts* NewAnsiGuts(const char* text) {
  return text ? newText<AnsiGuts>(text, textLength(text)) : nullptr;
}
// Copies exactly count characters, embedded zeros included, so that many must be readable.
IVarDataGuts* NewAnsiGutsLen(const char* text, uint32_t count) {
  return newText<AnsiGuts>(text, count);
}
IVarDataGuts* NewUnicodeGuts(const char16_t* text) {
  return text ? newText<UnicodeGuts>(text, textLength(text)) : nullptr;
}
IVarDataGuts* NewUnicodeGutsLen(const char16_t* text, uint32_t count) {
  return newText<UnicodeGuts>(text, count);
}

IVarDataGuts* NewRawGuts(const void* data, uint32_t count) {
  // Null with a count of 0 is accepted and makes an empty payload.
  if (!data && count != 0) return nullptr;
  try {
    auto const* p = static_cast<const unsigned char*>(data);
    return create<RawGuts>(std::vector<unsigned char>(p, p + count));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

IVarDataGuts* NewCellGuts(uint16_t first, uint16_t second, VarData* value) {
  // A null value puts a default VarData in the cell.
  return create<CellGuts>(first, second, value ? *value : VarData());
}

IVarDataGuts* NewVectorGuts() { return create<VectorGuts>(); }

IVarDataGuts* NewVarDataDictionary() { return create<DictionaryGuts>(); }

IVarDataGuts* NewVarDataSSTimeValue(const nQXSS100::tFixedPoint128<64u, true>* time,
                                    uint32_t kind) {
  if (!time || (kind != VAR_ABSTIME && kind != VAR_TIMEVALUE)) return nullptr;
  return create<TimeGuts>(*time, kind);
}

IVarDataGuts* NewVarDataFlexDataFromVarData(VarData* value) {
  if (!value) return nullptr;
  return create<FlexGuts>(*value);
}

// Reads the length, hands exactly that slice to the installed reader and wraps the result. The
// reader may come back here for flexible data nested inside.
IVarDataGuts* DeserializeVarDataFlexData(const unsigned char** cursor, const unsigned char* end) {
  if (!cursor || !*cursor || !end || *cursor > end) return nullptr;
  const unsigned char* const p = *cursor;
  size_t const avail = static_cast<size_t>(end - p);
  if (avail < 4) return nullptr;
  // Each byte is widened before its shift, so a high bit in p[3] does not overflow an int. Bytes
  // 08 00 00 00 give 8.
  uint32_t const n = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  // Written as a subtraction, which cannot wrap because avail is at least 4. With 12 bytes
  // available, n = 8 fits and 9 is refused.
  if (n > avail - 4) return nullptr;
  // Loaded once, so the pointer tested is the one called.
  vdguts::ValueReader const reader = g_reader.load();
  if (!reader) return nullptr;
  VarData inner;
  if (!reader(p + 4, p + 4 + n, &inner)) return nullptr;
  IVarDataGuts* const g = NewVarDataFlexDataFromVarData(&inner);
  // Moved only once the payload exists, so a failed construction also leaves the cursor in place.
  if (g) *cursor = p + 4 + n;
  return g;
}

IVarDataGuts* DeserializeVarDataGQVariant(const unsigned char**, const unsigned char*) {
  return nullptr;
}

// Replaces any earlier reader; installing the same one twice changes nothing.
void vdguts::SetValueReader(ValueReader reader) { g_reader.store(reader); }

// Sets the count instead of adding to it, so 0 cancels refusals still pending.
void vdguts::seam::FailNextConstructions(int32_t count) { g_failNext.store(count); }

// A momentary figure: other threads may create or release payloads meanwhile.
int32_t vdguts::seam::LiveObjects() { return g_live.load(); }
