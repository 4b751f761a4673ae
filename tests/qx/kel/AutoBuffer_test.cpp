// ctest: threaded
#include "qx/kel/AutoBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"

namespace qx::kel {
namespace {

std::string Text(const AutoBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void Append(AutoBuffer& b, const std::string& s) { b.append(s.data(), s.size()); }

TEST(AutoBufferTest, AppendGrowsByATenthAndAtLeast128) {
  struct Case {
    uint32_t full;  // bytes in a buffer whose capacity is exactly its size
    uint32_t add;
    uint32_t capacity;
  };
  const Case cases[] = {{0, 1, 129}, {2000, 1, 2201}, {10, 0, 10}, {100, 1300, 1400 + 140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    AutoBuffer b;
    b.reserve(c.full);
    const std::string fill(c.full, 'f');
    Append(b, fill);
    ASSERT_EQ(b.capacity(), c.full);
    Append(b, std::string(c.add, 'x'));
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.size(), c.full + c.add);
  }
}

TEST(AutoBufferTest, CopiesShareUntilOneWrites) {
  AutoBuffer a;
  Append(a, "abc");
  AutoBuffer b(a);
  EXPECT_EQ(a.data(), b.data());
  b.reserve(a.capacity());  // enough room already: stays shared
  EXPECT_EQ(a.data(), b.data());

  Append(b, "de");
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(Text(a), "abc");
  EXPECT_EQ(Text(b), "abcde");

  AutoBuffer c(a);
  c.writeAt(0, "X", 1);
  EXPECT_EQ(Text(a), "abc");
  EXPECT_EQ(Text(c), "Xbc");

  AutoBuffer d(a);
  d.mutableData()[1] = 'Y';
  EXPECT_EQ(Text(a), "abc");
  EXPECT_EQ(Text(d), "aYc");
}

TEST(AutoBufferTest, ClearDropsASharedBlockAndKeepsAPrivateOne) {
  AutoBuffer a;
  Append(a, "shared");
  AutoBuffer b(a);
  b.clear();
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(Text(a), "shared");

  const uint32_t cap = a.capacity();
  const uint8_t* storage = a.data();
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), cap);
  EXPECT_EQ(a.data(), storage);
}

TEST(AutoBufferTest, WriteAtFillsInWithoutChangingTheSize) {
  AutoBuffer b;
  Append(b, "....body");
  const uint8_t count[4] = {8, 0, 0, 0};
  b.writeAt(0, count, 4);
  EXPECT_EQ(Text(b), std::string("\x08\0\0\0body", 8));

  b.writeAt(200, "zz", 2);  // past the capacity: the storage grows, the size stays
  EXPECT_EQ(b.size(), 8u);
  EXPECT_EQ(b.capacity(), 202u + 128u);
  EXPECT_EQ(b.data()[200], 'z');
}

TEST(AutoBufferTest, BytesTakenFromTheBufferItself) {
  struct Case {
    const char* name;
    bool shared;  // another handle holds the block
    void (*run)(AutoBuffer&);
    uint32_t at;  // where the expected bytes stand afterwards
    const char* expect;
  };
  const Case cases[] = {
      {"append, storage grows", false, [](AutoBuffer& b) { b.append(b.data() + 1, 3); }, 0, "abcdefbcd"},
      {"append, shared", true, [](AutoBuffer& b) { b.append(b.data() + 1, 3); }, 0, "abcdefbcd"},
      {"writeAt, storage grows", false, [](AutoBuffer& b) { b.writeAt(300, b.data(), 3); }, 300, "abc"},
      {"writeAt, shared", true, [](AutoBuffer& b) { b.writeAt(2, b.data(), 3); }, 0, "ababcf"},
      {"writeAt, overlapping in place", false, [](AutoBuffer& b) { b.writeAt(1, b.data(), 4); }, 0, "aabcdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoBuffer b;
    b.reserve(6);
    Append(b, "abcdef");
    ASSERT_EQ(b.capacity(), 6u);  // full: any growth moves the storage
    AutoBuffer other;
    if (c.shared) other = b;
    c.run(b);
    ASSERT_GE(b.capacity(), c.at + std::strlen(c.expect));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + c.at, std::strlen(c.expect)), c.expect);
    if (c.shared) {
      EXPECT_EQ(Text(other), "abcdef");
    }
  }
}

TEST(AutoBufferTest, GrowAndReserveAllocateExactly) {
  AutoBuffer b;
  b.grow(5);
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.capacity(), 5u);
  b.reserve(3);
  EXPECT_EQ(b.capacity(), 5u);
  b.reserve(40);
  EXPECT_EQ(b.capacity(), 40u);
  EXPECT_EQ(b.size(), 5u);
  b.truncate(2);
  EXPECT_EQ(b.size(), 2u);
}

TEST(AutoBufferTest, AppendReversedStoresAnIntegerLittleEndian) {
  AutoBuffer b;
  const uint32_t v = 0x12345678;
  b.appendReversed(&v, sizeof v);
  b.appendReversed(&v, 0);
  EXPECT_EQ(Text(b), "\x78\x56\x34\x12");
}

TEST(AutoBufferTest, FailuresLeaveTheContentsAsTheyWere) {
  AutoBuffer a;
  Append(a, "keep");
  AutoBuffer shared(a);
  struct Op {
    const char* name;
    void (*run)(AutoBuffer&);
  };
  const Op ops[] = {
      {"append", [](AutoBuffer& b) { b.append("0123456789", 10); }},
      {"grow", [](AutoBuffer& b) { b.grow(1000); }},
      {"reserve", [](AutoBuffer& b) { b.reserve(1000); }},
      {"writeAt", [](AutoBuffer& b) { b.writeAt(500, "x", 1); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    for (AutoBuffer* target : {&a, &shared}) {
      {
        testseam::ScopedAllocFailure fail;
        EXPECT_THROW(op.run(*target), std::bad_alloc);
      }
      EXPECT_EQ(Text(a), "keep");
      EXPECT_EQ(Text(shared), "keep");
    }
  }
  try {
    a.grow(0xFFFFFFFFu);
    ADD_FAILURE() << "no raise";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.getLine(), 125);
  }
  EXPECT_THROW(a.append("x", 0xFFFFFFFCu), exception::OutOfRange);  // 4 + n passes 32 bits
  EXPECT_EQ(Text(a), "keep");
}

TEST(AutoBufferTest, HandlesOfOneBlockLiveOnDifferentThreads) {
  AutoBuffer original;
  Append(original, "payload");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    AutoBuffer mine(original);
    threads.emplace_back([mine]() mutable {
      for (int i = 0; i < 200; ++i) {
        AutoBuffer copy(mine);
        if (i % 50 == 0) Append(copy, "!");  // takes a private block
      }
      EXPECT_EQ(Text(mine), "payload");
    });
  }
  original = AutoBuffer();  // the threads may drop the last reference
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace qx::kel
