#pragma once
// Reader of configuration files: sections ("[name]"), entries ("name = value") and comment lines
// (";" first). Names compare without regard to case and to surrounding white space; values may
// be quoted, may hold escape sequences (decoded on request), and may be continued over entries
// "Name Line1", "Name Line2", ... which are joined into one entry "Name" when the file is read.
//
// The whole file is read into memory once; lookups are served from memory. Results are integer
// codes, never exceptions. A reader is not guarded and its lookups change it: one task at a time.
#include <cstdint>
#include <cstdio>

#include "ini/ListMemBlock.h"

// Result codes.
constexpr int32_t k_INI_OK = 0;
constexpr int32_t k_INI_ERR_UNICODE_FILE = -3;  // UTF-16 or UTF-32 byte-order mark
constexpr int32_t k_INI_ERR_NO_MEMORY = -12;
constexpr int32_t k_INI_ERR_OPEN = -5001;
constexpr int32_t k_INI_ERR_READ = -5002;
constexpr int32_t k_INI_ERR_NOT_BOOLEAN = -5024;

// Option bits of IniFileReader::flags.
constexpr int32_t k_INI_KEEP_EMPTY_VALUES = 0x1;
constexpr int32_t k_INI_STRIP_DOUBLE_QUOTES = 0x2;
constexpr int32_t k_INI_STRIP_SINGLE_QUOTES = 0x4;
constexpr int32_t k_INI_LOOSE_SYNTAX = 0x8;  // ":" and ":=" separate too; entries before any
                                             // header go into section "(null)"

struct IniEntry {
  char* name;
  char* value;
  int32_t quote;  // the quote character stripped from the value (34 or 39), or 0
};

struct IniSection {
  char* name;
  ListMemBlockHandle entries;  // of IniEntry*, in file order
};

struct IniFileReader {
  ListMemBlockHandle sections;  // of IniSection*, in file order
  IniSection* currentSection;   // the section found by the last lookup
  int32_t mergeDuplicates;      // 1: repeated headers continue a section, repeated names replace
  int32_t caseSensitive;        // 0: names compare without regard to case and white space
  int32_t flags;                // option bits above
  MemHandle valueBuffer;        // where string lookups copy their result
};

// The reserved value must be 0. Null when it is not, or when memory runs out.
IniFileReader* IniNew(int32_t reserved);
void IniDispose(IniFileReader* reader);

// 0, or one of the negative codes above (or the negative result of positioning the file).
int32_t IniLoadFile(IniFileReader* reader, char const* path);
int32_t IniReadFile(IniFileReader* reader, std::FILE* file);

// 1 found (value: the stored text, valid until the reader changes), 0 not found.
int32_t IniGetEntry(IniFileReader* reader, char const* section, char const* entry, char const** value);
// 1 found (value: a copy in the reader's buffer, valid until the next string lookup),
// 0 not found, -12 out of memory.
int32_t IniGetString(IniFileReader* reader, char const* section, char const* entry, char const** value);
// As IniGetString, with "\n", "\t", "\xHH" and "\\" decoded; any other escaped character
// stands for itself.
int32_t IniGetEscapedString(IniFileReader* reader, char const* section, char const* entry,
                            char const** value);
// 1 found (value: 1 for "True", 0 for "False"), 0 not found or blank, -5024 anything else.
int32_t IniGetBool(IniFileReader* reader, char const* section, char const* entry, int32_t* value);

int32_t IniSectionExists(IniFileReader* reader, char const* section);
int32_t IniEntryExists(IniFileReader* reader, char const* section, char const* entry);

// Search functions for ListMemBlockFind: key is the name, element points to a section or entry
// pointer. 0 when the names are equal (the I forms: without regard to case and white space).
int IniCompareISectionToName(void const* name, void const* section);
int IniCompareSectionToName(void const* name, void const* section);
int IniCompareIEntryToName(void const* name, void const* entry);
int IniCompareEntryToName(void const* name, void const* entry);

// Case-insensitive comparison that ignores white space at both ends of both texts.
int IniCompareNoCase(char const* first, char const* second);

// The line source the reader parses from: a buffered file read in chunks.
struct LineFile {
  std::FILE* file;
  unsigned char* chunk;  // k_LINE_FILE_CHUNK bytes
  uint32_t filled;       // bytes in chunk
  uint32_t next;         // next byte of chunk to take
  int32_t atEnd;         // the file has no more bytes
  int32_t error;         // a read failed
  int32_t lastEnd;       // the CR or LF that ended the previous line, else 0
};

constexpr uint32_t k_LINE_FILE_CHUNK = 2084;

// Results of IniLineFileInputFunction.
constexpr int32_t k_LINE_DONE = 1;     // a whole line (or the last part of one) was delivered
constexpr int32_t k_LINE_PARTIAL = 2;  // the buffer filled; the line goes on
constexpr int32_t k_LINE_EOF = 0;      // no more lines

// Refills the chunk buffer; 0 at end of file, -5002 on a read error, else the bytes read.
int32_t LineFileReadFromFile(LineFile* source);
// Delivers the next line (at most capacity - 1 bytes, zero-terminated, NUL bytes dropped) and its
// length. Answers one of the results above, or -5002.
int32_t IniLineFileInputFunction(LineFile* source, char* buffer, uint32_t capacity, uint32_t* length);
