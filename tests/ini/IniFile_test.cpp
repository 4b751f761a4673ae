/*
 * Writes small INI texts to a temporary root, loads them through the reader and checks what
 * lookups, typed getters and the reader's own lists then show. Text reaches the reader through
 * loadText, and most results come back through entry, which folds the result code and value into
 * one optional. A load comes before the queries, and a later load that succeeds replaces the
 * earlier content. Expected values follow the order (expected, actual), so EXPECT_GT(0, x) means
 * that x is negative.
 */
#include "ini/IniFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/TempRtRoot.h"

namespace {

using namespace std::string_literals;

// Disposes the reader at the end of its scope, also when a failed ASSERT returns early from the
// test.
struct Reader {
  IniFileReader* r = IniNew(0);
  ~Reader() { IniDispose(r); }
};

// Takes a std::string so that texts with NUL bytes keep their full length. The load's own result
// code is passed on: 0 for success, negative for a failure.
int32_t loadText(qxtest::TempRtRoot const& root, IniFileReader* reader, std::string const& text) {
  root.writeIni(text);
  return IniLoadFile(reader, root.file("qx-rt.ini").c_str());
}

// Counts any result but 1 as not found, so an error code and a plain miss look alike here. The
// value is copied, which lets EXPECT_EQ compare contents instead of pointers.
std::optional<std::string> entry(IniFileReader* reader, char const* section, char const* name) {
  char const* value = nullptr;
  if (IniGetEntry(reader, section, name, &value) != 1) return std::nullopt;
  return std::string(value);
}

struct Lookup {
  char const* section;
  char const* name;
  std::optional<std::string> value;  // nullopt: not found
};

struct FileCase {
  char const* what;
  std::string text;
  std::vector<Lookup> lookups;
  int32_t sections;  // -1: not checked
};

TEST(IniFile, ParsesFiles) {
  // Continuations join under the bare name: Path Line1=/c/, Path Line2=qx and Path Line3=/x give
  // Path=/c/qx/x, and Path Line2 can no longer be found. A run needs a Line1: Lone Line2 stays an
  // ordinary name. Numbers may skip, as B Line5 still extends B Line1. In the first case, []
  // leaves Net current and [Net without its bracket names it again, hence one section.
  FileCase const cases[] = {
      {"header forms", "[ Net ]\na=1\n[]\nb=2\n[Net\nc=3\n", {{"Net", "a", "1"}, {"Net", "b", "2"}, {"Net", "c", "3"}}, 1},
      {"semicolon inside a line", "[s]\nkey = some value ; not a comment \n; k2=x\n  ;k3=y\n",
       {{"s", "key", "some value ; not a comment"}, {"s", "k2", {}}, {"s", "k3", {}}}, 1},
      {"empty values, names and separators", "[s]\nkey=\n=value\nnothing here\nok = v=w\n",
       {{"s", "key", {}}, {"s", "", {}}, {"s", "nothing here", {}}, {"s", "ok", "v=w"}}, 1},
      {"entries before any section are dropped", "a=1\n[s]\nb=2\n", {{"(null)", "a", {}}, {"s", "b", "2"}}, 1},
      {"duplicate sections and names merge", "[A]\nk=1\nm=3\n[B]\nx=1\n[A]\nk=2\n",
       {{"A", "k", "2"}, {"A", "m", "3"}, {"B", "x", "1"}}, 2},
      {"quotes", "[q]\na=\"quoted value\"\nb=\"\nc='single'\nd=\" spaced \"\ne=\"x\"y\"\n",
       {{"q", "a", "quoted value"}, {"q", "b", "\""}, {"q", "c", "'single'"}, {"q", "d", " spaced "}, {"q", "e", "x\"y"}}, 1},
      {"continuations", "[c]\nPath Line1=/c/\nPath Line2=qx\nPath Line3=/x\nNext=1\nLone Line2=b\nOdd Line1a=x\n",
       {{"c", "Path", "/c/qx/x"}, {"c", "Path Line2", {}}, {"c", "Lone Line2", "b"}, {"c", "Lone", {}},
        {"c", "Odd Line1a", "x"}, {"c", "Next", "1"}}, 1},
      {"a new Line1 starts a new run", "[c]\nA Line1=a\nA Line2=b\nB Line1=c\nB Line5=d\n",
       {{"c", "A", "ab"}, {"c", "B", "cd"}}, 1},
      {"huge line number is no continuation", "[c]\nX Line99999999999=v\n", {{"c", "X Line99999999999", "v"}}, 1},
      {"utf-8 mark is skipped", "\xEF\xBB\xBF[u]\nk=\xC3\xA9\n", {{"u", "k", "\xC3\xA9"}}, 1},
      {"NUL bytes are dropped", "[n]\nk=a\0b\n"s, {{"n", "k", "ab"}}, 1},
      {"last line without an end", "[e]\nk=v", {{"e", "k", "v"}}, 1},
      {"lookup ignores case and white space", "[Net]\nkey=v\n", {{"net", "KEY", "v"}, {" NET ", " Key ", "v"}}, 1},
  };
  qxtest::TempRtRoot root;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // A new reader for each case keeps entries and section counts of the previous case out of this
    // one.
    Reader reader;
    ASSERT_EQ(0, loadText(root, reader.r, c.text));
    for (auto const& l : c.lookups) {
      SCOPED_TRACE(std::string(l.section) + "/" + l.name);
      EXPECT_EQ(l.value, entry(reader.r, l.section, l.name));
    }
    if (c.sections >= 0) {
      EXPECT_EQ(c.sections, ListMemBlockCount(reader.r->sections));
    }
  }
}

TEST(IniFile, MergedDuplicateKeepsPlace) {
  qxtest::TempRtRoot root;
  Reader reader;
  ASSERT_EQ(0, loadText(root, reader.r, "[A]\nk=1\nm=3\n[A]\nk=2\n"));
  // Positions in these lists start at 1, and the elements are pointers, so ItemPtr yields a
  // pointer to an IniSection pointer that must be dereferenced once.
  auto* section = *static_cast<IniSection**>(ListMemBlockItemPtr(reader.r->sections, 1));
  ASSERT_EQ(2, ListMemBlockCount(section->entries));
  auto* first = *static_cast<IniEntry**>(ListMemBlockItemPtr(section->entries, 1));
  // The second k=2 overwrites the value inside the existing entry. Were the old entry removed and
  // a new one appended, m would be first here.
  EXPECT_STREQ("k", first->name);
  EXPECT_STREQ("2", first->value);
}

TEST(IniFile, LineEndsGiveTheSameEntries) {
  qxtest::TempRtRoot root;
  for (std::string end : {"\n", "\r\n", "\n\r", "\r"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    // The doubled end puts an empty line between a and b, which must add nothing and must not end
    // the section.
    std::string text = "[s]" + end + "a=1" + end + end + "b=2" + end + "c=3";
    Reader reader;
    ASSERT_EQ(0, loadText(root, reader.r, text));
    EXPECT_EQ("1", entry(reader.r, "s", "a"));
    EXPECT_EQ("2", entry(reader.r, "s", "b"));
    EXPECT_EQ("3", entry(reader.r, "s", "c"));
  }
  Reader mixed;
  // Here the style changes from line to line: CR LF, LF, CR, LF CR, then no end at all. The reader
  // therefore cannot settle on one style from the first line.
  ASSERT_EQ(0, loadText(root, mixed.r, "[s]\r\na=1\nb=2\rc=3\n\rd=4"));
  for (auto [name, value] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}) {
    EXPECT_EQ(value, entry(mixed.r, "s", name)) << name;
  }
}

TEST(IniFile, LongLinesAcrossBuffersAndChunks) {
  qxtest::TempRtRoot root;
  std::string longValue;
  // The repeating alphabet makes a lost, doubled or shifted piece of the value visible, which a
  // run of one letter would show only as a changed length.
  for (int i = 0; i < 5000; ++i) longValue += static_cast<char>('a' + i % 26);
  Reader reader;
  ASSERT_EQ(0, loadText(root, reader.r, "[s]\nlong=" + longValue + "\r\nafter=1\n"));
  EXPECT_EQ(longValue, entry(reader.r, "s", "long"));
  EXPECT_EQ("1", entry(reader.r, "s", "after"));
  // A CR LF pair split over two chunks of the file ends one line.
  std::string value(2077, 'x');
  Reader edge;
  // The six bytes before the value put the CR at offset 2083 and the LF at 2084.
  ASSERT_EQ(0, loadText(root, edge.r, "[s]\nk=" + value + "\r\nnext=2\n"));
  EXPECT_EQ(value, entry(edge.r, "s", "k"));
  EXPECT_EQ("2", entry(edge.r, "s", "next"));
  EXPECT_EQ(2, ListMemBlockCount((*static_cast<IniSection**>(ListMemBlockItemPtr(edge.r->sections, 1)))->entries));
}

TEST(IniFile, ResultCodes) {
  qxtest::TempRtRoot root;
  struct Case {
    char const* what;
    // The s suffix keeps the NUL bytes of the literals; built from a plain char pointer, the
    // UTF-32 big-endian text would be empty and load with 0. The UTF-32 little-endian mark begins
    // with the UTF-16 one, and both give -3.
    std::string text;
    int32_t result;
  } const cases[] = {
      {"UTF-16 little-endian", "\xFF\xFE[\0s\0]\0"s, -3},
      {"UTF-16 big-endian", "\xFE\xFF\0[\0s"s, -3},
      {"UTF-32 little-endian", "\xFF\xFE\0\0[\0\0\0"s, -3},
      {"UTF-32 big-endian", "\0\0\xFE\xFF\0\0\0["s, -3},
      {"empty file", "", 0},
      {"one byte", "x", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Reader reader;
    // The old entry tells the two outcomes apart: it survives a refused file and is gone after a
    // successful load, even of an empty one.
    ASSERT_EQ(0, loadText(root, reader.r, "[old]\nk=v\n"));
    EXPECT_EQ(c.result, loadText(root, reader.r, c.text));
    // A file refused before parsing leaves what the reader held.
    EXPECT_EQ(c.result == 0 ? std::nullopt : std::optional<std::string>("v"), entry(reader.r, "old", "k"));
  }
  Reader reader;
  EXPECT_EQ(-5001, IniLoadFile(reader.r, root.file("missing.ini").c_str()));
  EXPECT_EQ(-5002, IniLoadFile(reader.r, root.path().c_str()));  // a directory opens but cannot be read
  EXPECT_EQ(nullptr, IniNew(1));
}

TEST(IniFile, UnseekableFileKeepsContent) {
  qxtest::TempRtRoot root;
  Reader reader;
  ASSERT_EQ(0, loadText(root, reader.r, "[old]\nk=v\n"));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(9, write(fds[1], "[new]\nk=w", 9));
  // With the write end closed, a read of the pipe meets the end of the data instead of waiting for
  // more. The nine bytes were written beforehand and fit the pipe, so one thread is enough.
  close(fds[1]);
  std::FILE* file = fdopen(fds[0], "rb");
  ASSERT_NE(nullptr, file);
  EXPECT_GT(0, IniReadFile(reader.r, file));
  // fdopen handed fds[0] to the stream, so this also closes the read end; IniReadFile leaves the
  // stream to its caller.
  std::fclose(file);
  EXPECT_EQ("v", entry(reader.r, "old", "k"));
}

TEST(IniFile, CaseSensitiveLookup) {
  qxtest::TempRtRoot root;
  Reader reader;
  ASSERT_EQ(0, loadText(root, reader.r, "[Net]\nkey=v\n"));
  // Set after the load, so it is the comparison at lookup that changes, not the stored names.
  reader.r->caseSensitive = 1;
  EXPECT_EQ(std::nullopt, entry(reader.r, "net", "KEY"));
  EXPECT_EQ("v", entry(reader.r, "Net", "key"));
  EXPECT_EQ(0, IniSectionExists(reader.r, "NET"));
  EXPECT_EQ(1, IniEntryExists(reader.r, "Net", "key"));
}

TEST(IniFile, Booleans) {
  qxtest::TempRtRoot root;
  Reader reader;
  ASSERT_EQ(0, loadText(root, reader.r, "[b]\nt=  true  \nf=FALSE\ny=yes\none=1\nblank=\" \"\n"));
  struct Case {
    char const* name;
    int32_t result;
    int32_t value;  // -1: left as it was
  } const cases[] = {{"t", 1, 1}, {"f", 1, 0}, {"y", -5024, -1}, {"one", -5024, -1}, {"blank", 0, -1}, {"missing", 0, -1}};
  for (auto const& c : cases) {
    // Starting from -1, which is neither boolean, shows whether the getter wrote anything.
    // Unrecognised text such as yes or 1 gives -5024, while a blank value gives 0 just like a
    // missing entry.
    int32_t value = -1;
    EXPECT_EQ(c.result, IniGetBool(reader.r, "b", c.name, &value)) << c.name;
    EXPECT_EQ(c.value, value) << c.name;
  }
}

TEST(IniFile, StringsAndEscapes) {
  qxtest::TempRtRoot root;
  std::string exact(256, 'v');  // as long as the initial buffer: needs room for its terminator
  std::string large(3000, 'w');
  Reader reader;
  // Incomplete or unknown escapes lose only their backslash: \x4 gives x4, \xZZ gives xZZ and \q
  // gives q. A lone backslash at the end of the value disappears, so trail reads as x.
  ASSERT_EQ(0, loadText(root, reader.r,
                        "[e]\nesc=a\\tb\\x41\\\\\nnl=1\\n2\\q\ntrail=x\\\nshortx=\\x4\nbadx=\\xZZ\nexact=" + exact +
                            "\nlarge=" + large + "\nsmall=s\n"));
  struct Case {
    char const* name;
    std::string escaped;
  } const cases[] = {
      {"esc", "a\tbA\\"}, {"nl", "1\n2q"}, {"trail", "x"}, {"shortx", "x4"}, {"badx", "xZZ"},
      {"exact", exact}, {"large", large}, {"small", "s"},
  };
  for (auto const& c : cases) {
    char const* value = nullptr;
    ASSERT_EQ(1, IniGetEscapedString(reader.r, "e", c.name, &value)) << c.name;
    EXPECT_EQ(c.escaped, value) << c.name;
  }
  char const* value = nullptr;
  ASSERT_EQ(1, IniGetString(reader.r, "e", "esc", &value));
  EXPECT_STREQ("a\\tb\\x41\\\\", value);
  ASSERT_EQ(1, IniGetString(reader.r, "e", "exact", &value));
  EXPECT_EQ(exact, value);
  // The 3000-character value has to be read before small, because it makes the buffer outgrow its
  // 256 bytes and gives the next call something to shrink.
  ASSERT_EQ(1, IniGetString(reader.r, "e", "large", &value));
  ASSERT_EQ(1, IniGetString(reader.r, "e", "small", &value));
  EXPECT_EQ(256u, MemHandleGetSize(reader.r->valueBuffer));  // shrunk back after the large value
  EXPECT_EQ(0, IniGetString(reader.r, "e", "none", &value));
  EXPECT_EQ(0, IniGetString(reader.r, "none", "small", &value));
}

TEST(IniFile, LooseSyntaxAndKeptEmptyValues) {
  qxtest::TempRtRoot root;
  Reader reader;
  // Set before the load, because parsing decides which entries are kept and how they are split.
  // With these flags a colon separates too, b= is kept as an empty string, entries ahead of the
  // first header are found under (null), and single quotes are stripped while double quotes stay.
  reader.r->flags = k_INI_KEEP_EMPTY_VALUES | k_INI_STRIP_SINGLE_QUOTES | k_INI_LOOSE_SYNTAX;
  ASSERT_EQ(0, loadText(root, reader.r, "top: 1\n[s]\na:=2\nb=\nc='q'\nd=\"q\"\n"));
  EXPECT_EQ("1", entry(reader.r, "(null)", "top"));
  EXPECT_EQ("2", entry(reader.r, "s", "a"));
  EXPECT_EQ("", entry(reader.r, "s", "b"));
  EXPECT_EQ("q", entry(reader.r, "s", "c"));
  EXPECT_EQ("\"q\"", entry(reader.r, "s", "d"));
}

TEST(IniFile, CompareNoCase) {
  EXPECT_EQ(0, IniCompareNoCase("  abc\t", "ABC"));
  // A string that is a prefix of the other sorts first, so ab against abc is negative.
  EXPECT_GT(0, IniCompareNoCase("ab", "abc"));
  EXPECT_LT(0, IniCompareNoCase("abd", "ABC"));
  EXPECT_EQ(0, IniCompareNoCase("", " \t "));
}

}  // namespace
