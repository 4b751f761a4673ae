/*
 * Loads an INI-style text file into a list of sections, each with its own list of name and value
 * entries, and answers lookups by name. A load checks the byte-order mark, reads the file in
 * chunks, cuts the chunks into lines, turns lines into sections and entries, and joins numbered
 * continuation entries last. The lists hold pointers to separately allocated records, so a record
 * is freed before its slot is removed. Lookups also write to the reader: they remember the last
 * section found, and the copying ones share a single value buffer. Threads sharing a reader
 * therefore need a lock around lookups too.
 */
#include "ini/IniFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr uint32_t k_INITIAL_LINE_BUFFER = 256;
constexpr uint32_t k_MIN_VALUE_BUFFER = 256;
// A value buffer is shrunk only when it exceeds the need by more than this. A 1200-byte buffer
// stays for a need of 300 (900 spare), but a 2000-byte one is cut to 300 (1700 spare).
constexpr uint32_t k_VALUE_BUFFER_SLACK = 1024;
// A line longer than this is taken for a broken file rather than configuration.
constexpr uint32_t k_MAX_LINE_BUFFER = 16u * 1024u * 1024u;

// Counts every control character, the space and DEL as white. The parameter is unsigned so that
// bytes from 0x80 up, such as those of UTF-8 text, are never trimmed.
bool isWhite(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// The source need not be terminated, since names and values are cut straight out of the line
// buffer. The caller frees the copy. Widening before adding 1 keeps the size from wrapping in 32
// bits.
char* copyText(char const* text, uint32_t length) {
  auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Narrows the range in place. A range that is all white collapses to first == last, which is how
// callers recognise an empty name or value.
void trimRange(char const*& first, char const*& last) {
  while (first < last && isWhite(static_cast<unsigned char>(*first))) ++first;
  while (last > first && isWhite(static_cast<unsigned char>(last[-1]))) --last;
}

IniSection* sectionAt(ListMemBlockHandle list, int32_t position) {
  auto* slot = static_cast<IniSection**>(ListMemBlockItemPtr(list, position));
  return slot == nullptr ? nullptr : *slot;
}

IniEntry* entryAt(ListMemBlockHandle list, int32_t position) {
  auto* slot = static_cast<IniEntry**>(ListMemBlockItemPtr(list, position));
  return slot == nullptr ? nullptr : *slot;
}

void freeEntry(IniEntry* entry) {
  if (entry == nullptr) return;
  std::free(entry->name);
  std::free(entry->value);
  std::free(entry);
}

void freeSection(IniSection* section) {
  if (section == nullptr) return;
  int32_t count = ListMemBlockCount(section->entries);
  for (int32_t i = 1; i <= count; ++i) freeEntry(entryAt(section->entries, i));
  ListMemBlockDispose(section->entries);
  std::free(section->name);
  std::free(section);
}

// The remembered section points at one of the records freed here, so it has to be reset along with
// the list, or the next lookup would compare against freed memory.
void clearSections(IniFileReader* reader) {
  int32_t count = ListMemBlockCount(reader->sections);
  for (int32_t i = 1; i <= count; ++i) freeSection(sectionAt(reader->sections, i));
  ListMemBlockRemoveItems(reader->sections, nullptr, 1, count);
  reader->currentSection = nullptr;
}

// The comparison is picked anew at each call, so a change to caseSensitive takes effect from the
// next lookup.
ListMemBlockCompareProc sectionCompare(IniFileReader const* reader) {
  return reader->caseSensitive ? IniCompareSectionToName : IniCompareISectionToName;
}

ListMemBlockCompareProc entryCompare(IniFileReader const* reader) {
  return reader->caseSensitive ? IniCompareEntryToName : IniCompareIEntryToName;
}

IniSection* findSectionIn(IniFileReader* reader, char const* name) {
  int32_t position = ListMemBlockFind(reader->sections, name, -1, sectionCompare(reader));
  return position == 0 ? nullptr : sectionAt(reader->sections, position);
}

IniEntry* findEntryIn(IniFileReader const* reader, IniSection* section, char const* name) {
  int32_t position = ListMemBlockFind(section->entries, name, -1, entryCompare(reader));
  return position == 0 ? nullptr : entryAt(section->entries, position);
}

// Finds the section for a lookup, through the one-section cache.
IniSection* lookupSection(IniFileReader* reader, char const* name) {
  if (reader == nullptr || name == nullptr) return nullptr;
  IniSection* cached = reader->currentSection;
  // The comparison functions expect the address of a list slot, not the record itself, so the
  // address of the local pointer stands in for one. A miss further down leaves the remembered
  // section as it was.
  if (cached != nullptr && sectionCompare(reader)(name, &cached) == 0) return cached;
  IniSection* found = findSectionIn(reader, name);
  if (found != nullptr) reader->currentSection = found;
  return found;
}

IniEntry* lookupEntry(IniFileReader* reader, char const* section, char const* entry) {
  IniSection* s = lookupSection(reader, section);
  if (s == nullptr || entry == nullptr) return nullptr;
  return findEntryIn(reader, s, entry);
}

// Appends a new section; null when memory runs out.
IniSection* appendSection(IniFileReader* reader, char const* name, uint32_t length) {
  // Zeroed memory lets freeSection handle a half-built section, because the fields not yet set are
  // null.
  auto* section = static_cast<IniSection*>(std::calloc(1, sizeof(IniSection)));
  if (section == nullptr) return nullptr;
  section->name = copyText(name, length);
  section->entries = ListMemBlockNew(sizeof(IniEntry*));
  if (section->name == nullptr || section->entries == nullptr ||
      !ListMemBlockInsertItem(reader->sections, &section, 0)) {
    freeSection(section);
    return nullptr;
  }
  return section;
}

// The section a header names: with merging, an existing one of that name continues.
IniSection* startSection(IniFileReader* reader, char const* name, uint32_t length) {
  if (reader->mergeDuplicates) {
    // The name is a slice of the line without a terminator, while the comparison functions need a
    // C string, hence the temporary copy.
    char* key = copyText(name, length);
    if (key == nullptr) return nullptr;
    IniSection* existing = findSectionIn(reader, key);
    std::free(key);
    if (existing != nullptr) return existing;
  }
  return appendSection(reader, name, length);
}

// Stores value (not yet quote-stripped) into the entry, stripping one pair of quotes as the
// reader's flags say. false when memory runs out (the entry keeps its old value).
bool setEntryValue(IniFileReader const* reader, IniEntry* entry, char const* value, uint32_t length) {
  int32_t quote = 0;
  // Below two characters a lone quote would count as both the opening and the closing one, and
  // length - 2 would wrap around.
  if (length >= 2) {
    if ((reader->flags & k_INI_STRIP_DOUBLE_QUOTES) && value[0] == '"' && value[length - 1] == '"') {
      quote = '"';
    } else if ((reader->flags & k_INI_STRIP_SINGLE_QUOTES) && value[0] == '\'' &&
               value[length - 1] == '\'') {
      quote = '\'';
    }
  }
  // The new text is copied before the old one is freed, which is what keeps the entry intact on
  // failure. Only the outer pair goes: ""a"" with double-quote stripping is stored as "a", its
  // inner quotes kept.
  char* copy = quote != 0 ? copyText(value + 1, length - 2) : copyText(value, length);
  if (copy == nullptr) return false;
  std::free(entry->value);
  entry->value = copy;
  entry->quote = quote;
  return true;
}

bool addEntry(IniFileReader* reader, IniSection* section, char const* name, uint32_t nameLength,
              char const* value, uint32_t valueLength) {
  char* key = copyText(name, nameLength);
  if (key == nullptr) return false;
  // With merging, a repeated name replaces the value in the existing entry, so the last value wins
  // while the entry keeps its first position and the spelling of its first name.
  if (reader->mergeDuplicates) {
    IniEntry* existing = findEntryIn(reader, section, key);
    if (existing != nullptr) {
      std::free(key);
      return setEntryValue(reader, existing, value, valueLength);
    }
  }
  auto* entry = static_cast<IniEntry*>(std::calloc(1, sizeof(IniEntry)));
  if (entry == nullptr) {
    std::free(key);
    return false;
  }
  // From here the entry owns key, so freeEntry on the failure path releases both.
  entry->name = key;
  if (!setEntryValue(reader, entry, value, valueLength) ||
      !ListMemBlockInsertItem(section->entries, &entry, 0)) {
    freeEntry(entry);
    return false;
  }
  return true;
}

// Handles one line. false when memory runs out.
bool parseLine(IniFileReader* reader, IniSection*& current, char const* line, uint32_t length) {
  char const* p = line;
  char const* end = line + length;
  while (p < end && isWhite(static_cast<unsigned char>(*p))) ++p;
  // A semicolon starts a comment only as the first non-white character. In "a=b;c" it belongs to
  // the value.
  if (p == end || *p == ';') return true;

  if (*p == '[') {
    char const* first = p + 1;
    while (first < end && isWhite(static_cast<unsigned char>(*first))) ++first;
    // The header ends at the first ']', and whatever follows on the line is ignored. If there is
    // no ']' or the name is empty, current stays, so later entries still go to the previous
    // section.
    auto const* close = static_cast<char const*>(std::memchr(first, ']', static_cast<size_t>(end - first)));
    if (close == nullptr) return true;
    char const* last = close;
    trimRange(first, last);
    if (first == last) return true;
    IniSection* section = startSection(reader, first, static_cast<uint32_t>(last - first));
    if (section == nullptr) return false;
    current = section;
    return true;
  }

  char const* separator = nullptr;
  uint32_t separatorLength = 1;
  // The first separator wins. "a:b=c" gives name "a:b" and value "c" under strict syntax, but name
  // "a" and value "b=c" under loose syntax. Loose syntax also takes ":=" as one separator, so
  // "a:=b" yields "b" rather than "=b".
  for (char const* q = p; q < end; ++q) {
    if (*q == '=') {
      separator = q;
      break;
    }
    if (*q == ':' && (reader->flags & k_INI_LOOSE_SYNTAX)) {
      separator = q;
      if (q + 1 < end && q[1] == '=') separatorLength = 2;
      break;
    }
  }
  if (separator == nullptr) return true;

  char const* nameFirst = p;
  char const* nameLast = separator;
  trimRange(nameFirst, nameLast);
  if (nameFirst == nameLast) return true;
  char const* valueFirst = separator + separatorLength;
  char const* valueLast = end;
  trimRange(valueFirst, valueLast);
  // This test comes before quotes are stripped, so a value written as two quotes passes and can be
  // stored as an empty string, while a bare "a=" is dropped. With merging, a dropped line also
  // leaves an earlier value of that name in place.
  if (valueFirst == valueLast && !(reader->flags & k_INI_KEEP_EMPTY_VALUES)) return true;

  // Entries ahead of the first header are dropped under strict syntax. Loose syntax collects them
  // in a section literally named "(null)", which lookups can then ask for by that name.
  if (current == nullptr) {
    if (!(reader->flags & k_INI_LOOSE_SYNTAX)) return true;
    static char const k_NULL_SECTION[] = "(null)";
    current = startSection(reader, k_NULL_SECTION, sizeof(k_NULL_SECTION) - 1);
    if (current == nullptr) return false;
  }
  return addEntry(reader, current, nameFirst, static_cast<uint32_t>(nameLast - nameFirst),
                  valueFirst, static_cast<uint32_t>(valueLast - valueFirst));
}

// An entry "<base> Line<digits>": answers its number and the length of its base name.
bool continuationOf(char const* name, uint32_t& baseLength, int32_t& number) {
  char const* mark = std::strstr(name, " Line");
  if (mark == nullptr) return false;
  char const* digits = mark + 5;
  if (*digits == '\0') return false;
  int64_t value = 0;
  for (char const* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return false;
    value = value * 10 + (*d - '0');
    // Checking after each digit keeps value within 31 bits before the next multiplication by ten,
    // so the 64-bit sum can't overflow however many digits there are.
    if (value > std::numeric_limits<int32_t>::max()) return false;
  }
  baseLength = static_cast<uint32_t>(mark - name);
  number = static_cast<int32_t>(value);
  return true;
}

// Joins every run "X Line1", "X Line2", ... of the section into one entry "X". false when memory
// runs out.
bool joinContinuations(IniSection* section) {
  // The count is read again on each pass because joining shortens the list. "Motd Line1" with
  // value "Hel" followed by "Motd Line2" with value "lo" becomes one entry "Motd" with value
  // "Hello"; nothing is put between the parts. A Line1 with no successor is still renamed to its
  // base.
  for (int32_t i = 1; i <= ListMemBlockCount(section->entries); ++i) {
    IniEntry* head = entryAt(section->entries, i);
    uint32_t baseLength = 0;
    int32_t number = 0;
    if (!continuationOf(head->name, baseLength, number) || number != 1) continue;

    int32_t runEnd = i;  // last entry of the run
    uint64_t total = std::strlen(head->value);
    for (int32_t j = i + 1; j <= ListMemBlockCount(section->entries); ++j) {
      IniEntry* next = entryAt(section->entries, j);
      uint32_t nextBase = 0;
      int32_t nextNumber = 0;
      // An ordinary entry ends the run, and so does another Line1, which the outer loop then
      // treats as the head of its own run.
      if (!continuationOf(next->name, nextBase, nextNumber) || nextNumber == 1) break;
      total += std::strlen(next->value);
      runEnd = j;
    }
    // Lookups pass value lengths as 32-bit numbers, so a joined value has to fit in one with its
    // terminator.
    if (total >= std::numeric_limits<uint32_t>::max()) return false;

    // Both allocations are made before anything in the section is touched, so a failure here
    // leaves its entries whole.
    char* joined = static_cast<char*>(std::malloc(static_cast<size_t>(total) + 1));
    char* base = copyText(head->name, baseLength);
    if (joined == nullptr || base == nullptr) {
      std::free(joined);
      std::free(base);
      return false;
    }
    size_t at = 0;
    for (int32_t j = i; j <= runEnd; ++j) {
      char const* part = entryAt(section->entries, j)->value;
      size_t n = std::strlen(part);
      std::memcpy(joined + at, part, n);
      at += n;
    }
    joined[at] = '\0';
    // The list gives up only its slots, so the records are freed first, while their positions
    // still hold. With i = 3 and runEnd = 5, entries 4 and 5 are freed and two slots are removed
    // from position 4.
    for (int32_t j = i + 1; j <= runEnd; ++j) freeEntry(entryAt(section->entries, j));
    if (runEnd > i) ListMemBlockRemoveItems(section->entries, nullptr, i + 1, runEnd - i);
    std::free(head->name);
    std::free(head->value);
    head->name = base;
    head->value = joined;
  }
  return true;
}

// Old contents go first, so a reader can be loaded again. A failure part of the way leaves the
// sections read up to then in the reader, with continuations possibly not joined.
int32_t parse(IniFileReader* reader, LineFile* source) {
  clearSections(reader);

  uint32_t capacity = k_INITIAL_LINE_BUFFER;
  auto* line = static_cast<char*>(std::malloc(capacity));
  if (line == nullptr) return k_INI_ERR_NO_MEMORY;

  int32_t result = k_INI_OK;
  IniSection* current = nullptr;
  uint32_t length = 0;
  for (;;) {
    uint32_t got = 0;
    // Each further piece starts on the terminator of the one before. With 256 bytes the first
    // piece brings 255 characters; after doubling to 512, the next has 257 bytes of room from
    // offset 255.
    int32_t r = IniLineFileInputFunction(source, line + length, capacity - length, &got);
    if (r < 0) {
      result = r;
      break;
    }
    length += got;
    if (r == k_LINE_PARTIAL) {
      // Testing against half the limit before doubling means the buffer can reach 16 MiB but not
      // pass it. A longer line ends the load with the out-of-memory code.
      if (capacity > k_MAX_LINE_BUFFER / 2) {
        result = k_INI_ERR_NO_MEMORY;
        break;
      }
      auto* bigger = static_cast<char*>(std::realloc(line, capacity * 2));
      if (bigger == nullptr) {
        result = k_INI_ERR_NO_MEMORY;
        break;
      }
      line = bigger;
      capacity *= 2;
      continue;
    }
    if (length > 0) {
      if (!parseLine(reader, current, line, length)) {
        result = k_INI_ERR_NO_MEMORY;
        break;
      }
    }
    length = 0;
    if (r == k_LINE_EOF) break;
  }
  std::free(line);
  if (result != k_INI_OK) return result;

  int32_t count = ListMemBlockCount(reader->sections);
  for (int32_t i = 1; i <= count; ++i) {
    if (!joinContinuations(sectionAt(reader->sections, i))) return k_INI_ERR_NO_MEMORY;
  }
  return k_INI_OK;
}

// Copies text into the reader's value buffer, resizing it when it is too small for the text and
// its terminator, or far larger than needed.
int32_t copyToValueBuffer(IniFileReader* reader, char const* text, uint32_t length, char const** out) {
  // At this length, adding the terminator would wrap need to 0 and the buffer would pass as large
  // enough.
  if (length == std::numeric_limits<uint32_t>::max()) return k_INI_ERR_NO_MEMORY;
  uint32_t need = length + 1;
  uint32_t size = MemHandleGetSize(reader->valueBuffer);
  if (size < need || size - need > k_VALUE_BUFFER_SLACK) {
    uint32_t newSize = need < k_MIN_VALUE_BUFFER ? k_MIN_VALUE_BUFFER : need;
    if (!MemHandleSetSize(reader->valueBuffer, newSize)) return k_INI_ERR_NO_MEMORY;
  }
  // The block address is fetched only after any resize, because the resize may have changed it.
  // For the same reason a pointer handed out earlier is invalid after the next copying lookup.
  auto* block = static_cast<char*>(reader->valueBuffer->block);
  std::memcpy(block, text, length);
  block[length] = '\0';
  *out = block;
  return 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A reader starts out merging duplicates, ignoring case and stripping double quotes. The parsing
// options have to be changed before a file is read, as they are applied while lines are stored.
IniFileReader* IniNew(int32_t reserved) {
  if (reserved != 0) return nullptr;
  auto* reader = static_cast<IniFileReader*>(std::calloc(1, sizeof(IniFileReader)));
  if (reader == nullptr) return nullptr;
  reader->sections = ListMemBlockNew(sizeof(IniSection*));
  reader->valueBuffer = MemHandleNew(k_MIN_VALUE_BUFFER);
  reader->mergeDuplicates = 1;
  reader->caseSensitive = 0;
  reader->flags = k_INI_STRIP_DOUBLE_QUOTES;
  if (reader->sections == nullptr || reader->valueBuffer == nullptr) {
    IniDispose(reader);
    return nullptr;
  }
  return reader;
}

void IniDispose(IniFileReader* reader) {
  if (reader == nullptr) return;
  clearSections(reader);
  ListMemBlockDispose(reader->sections);
  MemHandleDispose(reader->valueBuffer);
  std::free(reader);
}

int32_t IniLoadFile(IniFileReader* reader, char const* path) {
  if (reader == nullptr || path == nullptr) return k_INI_ERR_OPEN;
  // Binary mode leaves CR and LF for the line reader to pair up and keeps seek offsets equal to
  // byte counts.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return k_INI_ERR_OPEN;
  int32_t result = IniReadFile(reader, file);
  std::fclose(file);
  return result;
}

// The caller keeps ownership of the file, which must be seekable and positioned at its start: the
// mark is read from the current position, but parsing begins at an absolute offset. Failures
// before parse is reached leave the previously loaded contents in place.
int32_t IniReadFile(IniFileReader* reader, std::FILE* file) {
  if (reader == nullptr || file == nullptr) return k_INI_ERR_READ;
  unsigned char mark[4] = {0, 0, 0, 0};
  size_t n = std::fread(mark, 1, sizeof mark, file);
  // Fewer than four bytes is normal for a tiny file; only a stream error makes it a failure.
  if (n < sizeof mark && std::ferror(file)) return k_INI_ERR_READ;
  long start = 0;
  if (n == 4 && ((mark[0] == 0xFF && mark[1] == 0xFE && mark[2] == 0 && mark[3] == 0) ||
                 (mark[0] == 0 && mark[1] == 0 && mark[2] == 0xFE && mark[3] == 0xFF))) {
    return k_INI_ERR_UNICODE_FILE;
  }
  // A UTF-8 mark is skipped by starting at byte 3, as it would otherwise become part of the first
  // line. UTF-16 and UTF-32 marks are refused, because the parser works on single bytes.
  if (n >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) {
    start = 3;
  } else if (n >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF))) {
    return k_INI_ERR_UNICODE_FILE;
  }
  // Besides going back over the bytes read for the mark, the seek clears the end-of-file state
  // that a file under four bytes has already set.
  int positioned = std::fseek(file, start, SEEK_SET);
  if (positioned != 0) return positioned < 0 ? positioned : k_INI_ERR_READ;

  LineFile source{};
  source.file = file;
  source.chunk = static_cast<unsigned char*>(std::malloc(k_LINE_FILE_CHUNK));
  if (source.chunk == nullptr) return k_INI_ERR_NO_MEMORY;
  int32_t result = parse(reader, &source);
  std::free(source.chunk);
  return result;
}

// Answers the number of bytes now in the chunk, 0 at the end or a negative error. A short read
// isn't taken for the end; only a read of zero bytes is. After an error, bytes that arrived with
// it are not used.
int32_t LineFileReadFromFile(LineFile* source) {
  source->next = 0;
  source->filled = 0;
  if (source->atEnd) return 0;
  size_t n = std::fread(source->chunk, 1, k_LINE_FILE_CHUNK, source->file);
  if (std::ferror(source->file)) {
    source->error = 1;
    source->atEnd = 1;
    return k_INI_ERR_READ;
  }
  if (n == 0) {
    source->atEnd = 1;
    return 0;
  }
  source->filled = static_cast<uint32_t>(n);
  return static_cast<int32_t>(n);
}

// Delivers one line, or a piece of one, without its line end. A partial result leaves the
// character that didn't fit unread, so the next call continues with it. A last line lacking a line
// end is reported as done, and the call after that reports the end.
int32_t IniLineFileInputFunction(LineFile* source, char* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  if (source->error) return k_INI_ERR_READ;
  if (capacity == 0) return k_LINE_PARTIAL;
  uint32_t count = 0;
  bool first = true;
  for (;;) {
    if (source->next >= source->filled) {
      int32_t r = LineFileReadFromFile(source);
      if (r < 0) return r;
      if (r == 0) {
        buffer[count] = '\0';
        *length = count;
        source->lastEnd = 0;
        return count > 0 ? k_LINE_DONE : k_LINE_EOF;
      }
    }
    auto c = static_cast<char>(source->chunk[source->next]);
    // Zero bytes are dropped, so stored names and values can be handled as C strings without being
    // cut short.
    if (c == '\0') {
      ++source->next;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++source->next;
      // For "a" CR LF "b", the first call stops at CR and remembers it, and the second skips the
      // LF and goes on to "b". Two equal characters, as in LF LF, are two line ends with an empty
      // line between. Clearing lastEnd makes sure one line end absorbs at most one partner.
      if (first && source->lastEnd != 0 && c != source->lastEnd) {
        // The second half of a CR LF or LF CR pair.
        source->lastEnd = 0;
        first = false;
        continue;
      }
      source->lastEnd = c;
      buffer[count] = '\0';
      *length = count;
      return k_LINE_DONE;
    }
    // One byte is held back for the terminator, so a capacity of 256 takes 255 characters.
    if (count + 1 >= capacity) {
      buffer[count] = '\0';
      *length = count;
      source->lastEnd = 0;
      return k_LINE_PARTIAL;
    }
    first = false;
    buffer[count++] = c;
    ++source->next;
  }
}

// Hands out the entry's own text rather than a copy. It stays valid until the reader is loaded
// again or disposed of, and the caller must not free it.
int32_t IniGetEntry(IniFileReader* reader, char const* section, char const* entry, char const** value) {
  IniEntry* found = lookupEntry(reader, section, entry);
  if (found == nullptr) return 0;
  if (value != nullptr) *value = found->value;
  return 1;
}

int32_t IniGetString(IniFileReader* reader, char const* section, char const* entry, char const** value) {
  IniEntry* found = lookupEntry(reader, section, entry);
  if (found == nullptr || value == nullptr) return 0;
  return copyToValueBuffer(reader, found->value, static_cast<uint32_t>(std::strlen(found->value)), value);
}

int32_t IniGetEscapedString(IniFileReader* reader, char const* section, char const* entry,
                            char const** value) {
  IniEntry* found = lookupEntry(reader, section, entry);
  if (found == nullptr || value == nullptr) return 0;
  char const* text = found->value;
  size_t length = std::strlen(text);
  // Decoding never lengthens the text, so the original length plus a terminator is always enough.
  auto* decoded = static_cast<char*>(std::malloc(length + 1));
  if (decoded == nullptr) return k_INI_ERR_NO_MEMORY;
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c != '\\') {
      decoded[out++] = c;
      continue;
    }
    if (++i >= length) break;  // a trailing backslash is dropped
    c = text[i];
    if (c == 'n') {
      decoded[out++] = '\n';
    } else if (c == 't') {
      decoded[out++] = '\t';
    } else if (c == 'x' && i + 2 < length && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      decoded[out++] = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      decoded[out++] = c;  // "\\" and every other escaped character stand for themselves
    }
  }
  int32_t result = copyToValueBuffer(reader, decoded, static_cast<uint32_t>(out), value);
  std::free(decoded);
  return result;
}

// The return value says whether a boolean was found, not what it is; that goes to *value, which is
// left alone in the other cases. A blank value counts as absent, and words other than True and
// False, such as "1" or "yes", give the error code.
int32_t IniGetBool(IniFileReader* reader, char const* section, char const* entry, int32_t* value) {
  IniEntry* found = lookupEntry(reader, section, entry);
  if (found == nullptr) return 0;
  char const* first = found->value;
  char const* last = first + std::strlen(first);
  trimRange(first, last);
  if (first == last) return 0;
  int32_t result;
  if (IniCompareNoCase(found->value, "True") == 0) result = 1;
  else if (IniCompareNoCase(found->value, "False") == 0) result = 0;
  else return k_INI_ERR_NOT_BOOLEAN;
  if (value != nullptr) *value = result;
  return 1;
}

int32_t IniSectionExists(IniFileReader* reader, char const* section) {
  return lookupSection(reader, section) != nullptr ? 1 : 0;
}

int32_t IniEntryExists(IniFileReader* reader, char const* section, char const* entry) {
  return lookupEntry(reader, section, entry) != nullptr ? 1 : 0;
}

// White space around either text is ignored, so " true " equals "True". When one text is a prefix
// of the other, the shorter sorts first: "ab" against "abc" gives -1.
int IniCompareNoCase(char const* first, char const* second) {
  char const* a = first;
  char const* aEnd = first + std::strlen(first);
  char const* b = second;
  char const* bEnd = second + std::strlen(second);
  trimRange(a, aEnd);
  trimRange(b, bEnd);
  for (; a < aEnd && b < bEnd; ++a, ++b) {
    // toupper is defined only for EOF and unsigned char values, so a negative char must be
    // converted first.
    int ca = std::toupper(static_cast<unsigned char>(*a));
    int cb = std::toupper(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
  }
  if (a < aEnd) return 1;
  if (b < bEnd) return -1;
  return 0;
}

int IniCompareISectionToName(void const* name, void const* section) {
  return IniCompareNoCase(static_cast<char const*>(name), (*static_cast<IniSection* const*>(section))->name);
}

// The key is a plain string, but the item is the address of a list slot, hence the extra
// dereference. Unlike the case-insensitive variant, this one doesn't trim, so the key must match
// the stored name byte for byte.
int IniCompareSectionToName(void const* name, void const* section) {
  return std::strcmp(static_cast<char const*>(name), (*static_cast<IniSection* const*>(section))->name);
}

int IniCompareIEntryToName(void const* name, void const* entry) {
  return IniCompareNoCase(static_cast<char const*>(name), (*static_cast<IniEntry* const*>(entry))->name);
}

int IniCompareEntryToName(void const* name, void const* entry) {
  return std::strcmp(static_cast<char const*>(name), (*static_cast<IniEntry* const*>(entry))->name);
}
