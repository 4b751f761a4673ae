#include "qx/kel/Vector.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qx::kel {
namespace {

std::vector<std::string> Contents(const Vector<std::string>& v) { return {v.begin(), v.end()}; }

Vector<std::string> Make(std::initializer_list<const char*> items) {
  Vector<std::string> v;
  for (const char* s : items) v.push_back(s);
  return v;
}

TEST(VectorTest, GrowsToTwiceTheCapacityPlusOne) {
  Vector<int> v;
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.begin(), nullptr);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 16; ++i) {
    v.push_back(i);
    if (seen.empty() || seen.back() != v.capacity()) seen.push_back(v.capacity());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 3, 7, 15, 31}));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], i);
}

TEST(VectorTest, ReserveAndResizeAllocateExactly) {
  Vector<std::string> v = Make({"a", "b"});
  const uint32_t cap = v.capacity();
  v.reserve(cap);
  EXPECT_EQ(v.capacity(), cap);
  v.reserve(10);
  EXPECT_EQ(v.capacity(), 10u);
  EXPECT_EQ(Contents(v), (std::vector<std::string>{"a", "b"}));

  v.resize(12, "p");
  EXPECT_EQ(v.capacity(), 12u);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v[11], "p");
  v.resize(1);
  EXPECT_EQ(Contents(v), (std::vector<std::string>{"a"}));
  EXPECT_EQ(v.capacity(), 12u);

  const Vector<std::string> copy(v);
  EXPECT_EQ(copy.capacity(), 1u);
  EXPECT_EQ(Contents(copy), Contents(v));
}

TEST(VectorTest, SizesPastThirtyTwoBitsRaiseAndChangeNothing) {
  Vector<uint64_t> v;
  v.push_back(7);
  try {
    v.reserve(0x20000000u);  // 4 GiB of 8-byte slots
    ADD_FAILURE() << "no raise";
  } catch (const exception::OutOfRange& e) {
    EXPECT_EQ(e.getLine(), 163);
  }
  EXPECT_THROW(v.resize(0x20000000u, 0), exception::OutOfRange);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.capacity(), 1u);
  EXPECT_EQ(v[0], 7u);
}

// Copying one of these fails once the budget is spent.
struct Fragile {
  static int budget;
  std::string text;
  Fragile(const char* t) : text(t) {}  // NOLINT: implicit on purpose
  Fragile(const Fragile& o) : text(o.text) {
    if (budget-- <= 0) throw std::runtime_error("copy failed");
  }
  Fragile& operator=(const Fragile&) = default;
};
int Fragile::budget = 1000;

TEST(VectorTest, FailedGrowthLeavesTheArrayAsItWas) {
  Vector<Fragile> v;
  for (const char* s : {"a", "b", "c"}) v.push_back(s);
  ASSERT_EQ(v.capacity(), 3u);
  const Fragile* before = v.begin();
  {
    testseam::ScopedAllocFailure fail;  // the doubled allocation fails
    EXPECT_THROW(v.push_back("d"), std::bad_alloc);
    EXPECT_THROW(v.insert(v.begin(), "d"), std::bad_alloc);
  }
  Fragile::budget = 1;  // the argument's copy succeeds, moving the old elements does not
  EXPECT_THROW(v.push_back("d"), std::runtime_error);
  Fragile::budget = 2;  // the two new elements are made, copying the old ones fails
  EXPECT_THROW(v.resize(5, "p"), std::runtime_error);
  Fragile::budget = 1000;
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.capacity(), 3u);
  EXPECT_EQ(v.begin(), before);
  EXPECT_EQ(v[0].text + v[1].text + v[2].text, "abc");
}

TEST(VectorTest, ValuesTakenFromTheArrayItself) {
  enum class Op { Insert, PushBack, Resize };
  struct Case {
    const char* name;
    uint32_t reserve;  // 0: the array is full when the value goes in
    Op op;
  };
  const Case cases[] = {{"insert, full", 0, Op::Insert},     {"insert, room", 8, Op::Insert},
                        {"push_back, full", 0, Op::PushBack}, {"push_back, room", 8, Op::PushBack},
                        {"resize, full", 0, Op::Resize},     {"resize, room", 8, Op::Resize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vector<std::string> v = Make({"first", "second", "third"});
    if (c.reserve != 0) v.reserve(c.reserve);
    switch (c.op) {
      case Op::Insert: {
        auto pos = v.insert(v.begin(), v[2]);
        EXPECT_EQ(pos, v.begin());
        EXPECT_EQ(Contents(v), (std::vector<std::string>{"third", "first", "second", "third"}));
        pos = v.insert(v.begin() + 1, v[0]);
        EXPECT_EQ(pos, v.begin() + 1);
        EXPECT_EQ(Contents(v), (std::vector<std::string>{"third", "third", "first", "second", "third"}));
        break;
      }
      case Op::PushBack:
        v.push_back(v[0]);
        EXPECT_EQ(Contents(v), (std::vector<std::string>{"first", "second", "third", "first"}));
        break;
      case Op::Resize:
        v.resize(5, v[0]);
        EXPECT_EQ(Contents(v), (std::vector<std::string>{"first", "second", "third", "first", "first"}));
        break;
    }
  }
}

TEST(VectorTest, InsertKeepsASortedTableAndEraseClosesGaps) {
  Vector<std::string> v;
  for (const char* s : {"m", "c", "x", "a", "p"}) {
    auto pos = v.begin();
    while (pos != v.end() && *pos < s) ++pos;
    v.insert(pos, s);
  }
  EXPECT_EQ(Contents(v), (std::vector<std::string>{"a", "c", "m", "p", "x"}));
  EXPECT_EQ(v.erase(v.begin() + 1, v.begin() + 3), v.begin() + 1);
  EXPECT_EQ(Contents(v), (std::vector<std::string>{"a", "p", "x"}));
  v.erase(v.end() - 1);
  EXPECT_EQ(Contents(v), (std::vector<std::string>{"a", "p"}));
  const uint32_t cap = v.capacity();
  v.erase(v.begin(), v.end());
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), cap);
  EXPECT_NE(v.begin(), nullptr);
}

TEST(VectorTest, SwapExchangesStorage) {
  Vector<std::string> a = Make({"x"});
  Vector<std::string> b;
  const std::string* storage = a.begin();
  a.swap(b);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.begin(), nullptr);
  EXPECT_EQ(b.begin(), storage);
  a = b;
  b = Vector<std::string>();
  EXPECT_EQ(Contents(a), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace qx::kel
