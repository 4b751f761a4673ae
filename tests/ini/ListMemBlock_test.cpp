/*
 * Checks the list block and the memory handles beneath it, mainly through the positions that
 * callers pass. Positions count from 1, and 0 and -1 are special: for insertion, removal and item
 * access they stand for the end and the front. A search instead starts after the given position,
 * so -1 covers the whole list and 0 nothing. A request that does not fit is refused whole and
 * leaves the list as it was.
 */
#include "ini/ListMemBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A list of int32_t elements, disposed at the end of the test.
struct IntList {
  // Initialised before the constructor body runs, so the inserts there already have a list.
  ListMemBlockHandle h = ListMemBlockNew(sizeof(int32_t));
  ~IntList() { ListMemBlockDispose(h); }

  explicit IntList(std::vector<int32_t> const& values) {
    for (int32_t v : values) EXPECT_EQ(1, ListMemBlockInsertItem(h, &v, 0));
  }
  std::vector<int32_t> values() const {
    std::vector<int32_t> out(static_cast<size_t>(ListMemBlockCount(h)));
    // Copies from position 1; an empty list is skipped because it has no such position.
    if (!out.empty()) ListMemBlockGetItems(h, out.data(), 1, static_cast<int32_t>(out.size()));
    return out;
  }
};

// With three elements the accepted positions run from -1 to 4. Each case builds its own list, so a
// refused insert is compared with untouched content.
TEST(ListMemBlock, InsertPositions) {
  struct Case {
    int32_t position;
    int result;
    std::vector<int32_t> after;
  } const cases[] = {
      {0, 1, {1, 2, 3, 9}},   // after the last
      {4, 1, {1, 2, 3, 9}},   // count + 1 is after the last too
      {-1, 1, {9, 1, 2, 3}},  // before the first
      {1, 1, {9, 1, 2, 3}},
      {3, 1, {1, 2, 9, 3}},
      {5, 0, {1, 2, 3}},  // count + 2 is refused
      {-2, 0, {1, 2, 3}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.position);
    IntList list({1, 2, 3});
    int32_t nine = 9;
    EXPECT_EQ(c.result, ListMemBlockInsertItem(list.h, &nine, c.position));
    EXPECT_EQ(c.after, list.values());
  }
}

TEST(ListMemBlock, InsertManyAndZeroFill) {
  IntList list({1, 2});
  int32_t more[] = {7, 8};
  // New elements go in front of the one at the given position: 7 and 8 at position 2 of {1, 2}
  // push the 2 to position 4.
  EXPECT_EQ(1, ListMemBlockInsertItems(list.h, more, 2, 2));
  EXPECT_EQ((std::vector<int32_t>{1, 7, 8, 2}), list.values());
  // A null source is allowed and inserts zeroed elements, whereas a count of 0 below returns 0
  // like a refusal.
  EXPECT_EQ(1, ListMemBlockInsertItems(list.h, nullptr, -1, 2));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 7, 8, 2}), list.values());
  EXPECT_EQ(0, ListMemBlockInsertItems(list.h, more, 0, 0));

  IntList empty({});
  int32_t one = 1;
  EXPECT_EQ(1, ListMemBlockInsertItem(empty.h, &one, -1));  // -1 on an empty list appends
  EXPECT_EQ(std::vector<int32_t>{1}, empty.values());
}

TEST(ListMemBlock, RemovePositions) {
  struct Case {
    int32_t position;
    int32_t n;
    std::vector<int32_t> removed;
    std::vector<int32_t> after;
  } const cases[] = {
      {0, 1, {4}, {1, 2, 3}},      // the last
      {-1, 1, {1}, {2, 3, 4}},     // the first
      {2, 2, {2, 3}, {1, 4}},
      {3, 3, {}, {1, 2, 3, 4}},    // runs past the end: nothing
      {-2, 1, {}, {1, 2, 3, 4}},
      {1, 5, {}, {1, 2, 3, 4}},    // more than count
      {1, 0, {}, {1, 2, 3, 4}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.position << "," << c.n);
    IntList list({1, 2, 3, 4});
    // Only as many slots as the case expects are compared afterwards, so for refused removals the
    // unchanged list is the evidence.
    std::vector<int32_t> out(4, -1);
    ListMemBlockRemoveItems(list.h, out.data(), c.position, c.n);
    out.resize(c.removed.size());
    EXPECT_EQ(c.removed, out);
    EXPECT_EQ(c.after, list.values());
  }
  IntList empty({});
  ListMemBlockRemoveItem(empty.h, nullptr, 0);
  EXPECT_EQ(0, ListMemBlockCount(empty.h));
}

TEST(ListMemBlock, ItemPtrAndGet) {
  IntList list({5, 6, 7});
  ASSERT_NE(nullptr, ListMemBlockItemPtr(list.h, 0));
  EXPECT_EQ(7, *static_cast<int32_t*>(ListMemBlockItemPtr(list.h, 0)));
  EXPECT_EQ(5, *static_cast<int32_t*>(ListMemBlockItemPtr(list.h, -1)));
  EXPECT_EQ(nullptr, ListMemBlockItemPtr(list.h, 4));
  int32_t out = -1;
  // Positions 3 and 4 are asked for and only 3 exists; the one available element is not copied
  // either.
  ListMemBlockGetItems(list.h, &out, 3, 2);  // beyond count: nothing copied
  EXPECT_EQ(-1, out);
}

// Gets the key first and the element second, and returns 0 for a match. One byte is enough for the
// small values used here on a little-endian machine.
int compareFirstByte(void const* key, void const* element) {
  return *static_cast<unsigned char const*>(key) - *static_cast<unsigned char const*>(element);
}

TEST(ListMemBlock, Find) {
  IntList list({3, 4, 3, 5});
  int32_t three = 3;
  struct Case {
    int32_t start;
    int32_t key;
    int32_t found;
  } const cases[] = {
      {-1, 3, 1}, {2, 3, 3}, {0, 3, 0}, {0, 5, 4}, {4, 3, 0}, {5, 3, 0}, {-2, 3, 0}, {-1, 9, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "," << c.key);
    // The element at start itself is not examined: from 2 the search finds the 3 at position 3,
    // and from 4, the last position, it finds nothing.
    EXPECT_EQ(c.found, ListMemBlockFind(list.h, &c.key, c.start, nullptr));
  }
  // The element size is still in this global after the searches, where a comparison function,
  // which receives two bare pointers, can read it.
  EXPECT_EQ(sizeof(int32_t), gListMemBlockCompareSize);
  EXPECT_EQ(3, ListMemBlockFind(list.h, &three, 2, compareFirstByte));
  EXPECT_EQ(0, ListMemBlockFind(list.h, nullptr, -1, nullptr));
}

TEST(ListMemBlock, NullHandlesAndMemHandles) {
  int32_t v = 1;
  EXPECT_EQ(0, ListMemBlockCount(nullptr));
  EXPECT_EQ(0, ListMemBlockInsertItem(nullptr, &v, 0));
  EXPECT_EQ(nullptr, ListMemBlockItemPtr(nullptr, 1));
  EXPECT_EQ(0, ListMemBlockFind(nullptr, &v, -1, nullptr));
  ListMemBlockRemoveItem(nullptr, nullptr, 0);
  ListMemBlockDispose(nullptr);
  MemHandleDispose(nullptr);

  MemHandle m = MemHandleNew(0);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(nullptr, m->block);
  ASSERT_EQ(1, MemHandleSetSize(m, 8));
  auto* bytes = static_cast<unsigned char*>(m->block);
  bytes[0] = 0xAA;
  // Growing may move the block, so the pointer is fetched again before the old byte and the new
  // ones are checked.
  ASSERT_EQ(1, MemHandleSetSize(m, 16));
  bytes = static_cast<unsigned char*>(m->block);
  EXPECT_EQ(0xAA, bytes[0]);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(0, bytes[i]) << i;  // growth is zero-filled
  EXPECT_EQ(16u, MemHandleGetSize(m));
  MemHandleDispose(m);
}

TEST(ListMemBlock, SizesBeyond32BitsAreRefused) {
  ListMemBlockHandle big = ListMemBlockNew(0x40000000);
  ASSERT_NE(nullptr, big);
  // Four slots of 1 GiB do not fit a 32-bit size: refused before anything is allocated.
  EXPECT_EQ(0, ListMemBlockInsertItems(big, nullptr, 0, 4));
  EXPECT_EQ(0, ListMemBlockCount(big));
  ListMemBlockDispose(big);

  IntList list({1});
  // 2147483647 more elements of 4 bytes need almost 8 GiB, far beyond a 32-bit size; the existing
  // element must survive the refusal.
  EXPECT_EQ(0, ListMemBlockInsertItems(list.h, nullptr, 0, std::numeric_limits<int32_t>::max()));
  EXPECT_EQ(std::vector<int32_t>{1}, list.values());
}

}  // namespace
