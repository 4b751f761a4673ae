// ctest: threaded
#include "qx/kel/RefCounted.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StatusChain.h"

namespace {

using qx::kel::SmartPtr;

class ICounter : public qx::kel::RefCountedInterface<ICounter> {
 public:
  virtual int value() const = 0;
};

int g_destroyed = 0;

class Counter : public qx::kel::RefCountedImplementation<ICounter> {
 public:
  int value() const override { return 42; }
  ~Counter() override { ++g_destroyed; }
};

TEST(RefCounted, CountAndDestruction) {
  g_destroyed = 0;
  auto* object = new Counter;  // born with count 0
  EXPECT_EQ(1u, object->addRef());
  EXPECT_EQ(2u, object->addRef());
  EXPECT_EQ(1u, object->release());
  EXPECT_EQ(0, g_destroyed);
  EXPECT_EQ(0u, object->release());
  EXPECT_EQ(1, g_destroyed);

  // The storage comes from the foundation's allocator.
  qx::kel::testseam::ScopedAllocFailure fail(sizeof(Counter));
  EXPECT_THROW(new Counter, std::bad_alloc);
}

TEST(RefCounted, ConcurrentReferences) {
  g_destroyed = 0;
  SmartPtr<ICounter> shared(new Counter);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        SmartPtr<ICounter> copy(shared);
        EXPECT_EQ(42, copy->value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(2u, shared->addRef());
  shared->release();
  shared.reset();
  EXPECT_EQ(1, g_destroyed);
}

TEST(SmartPtr, References) {
  g_destroyed = 0;
  auto* a = new Counter;
  auto* b = new Counter;
  {
    SmartPtr<ICounter> p(a);
    SmartPtr<ICounter> q(p);
    EXPECT_EQ(3u, a->addRef());
    a->release();
    SmartPtr<ICounter>& same = q;
    q = same;  // the new reference is taken before the old one goes
    EXPECT_EQ(3u, a->addRef());
    a->release();
    q.reset(b);
    EXPECT_EQ(2u, a->addRef());
    a->release();
    SmartPtr<ICounter> moved(std::move(q));
    EXPECT_FALSE(q);
    EXPECT_EQ(b, moved.get());
    ICounter* detached = moved.detach();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(0u, detached->release());
    EXPECT_EQ(1, g_destroyed);
  }
  EXPECT_EQ(2, g_destroyed);
  SmartPtr<ICounter> none(nullptr);
  EXPECT_FALSE(none);
}

TEST(SmartPtr, AdoptTakesOverTheCallersReference) {
  g_destroyed = 0;
  auto* a = new Counter;
  a->addRef();
  {
    SmartPtr<ICounter> held = SmartPtr<ICounter>::adopt(a);
    EXPECT_EQ(a, held.get());
    EXPECT_EQ(2u, a->addRef());  // no reference was added
    a->release();
  }
  EXPECT_EQ(1, g_destroyed);
  EXPECT_TRUE(SmartPtr<ICounter>::adopt(nullptr).empty());
}

TEST(StatusChain, PresetSetAndClear) {
  qx::kel::StatusChain status;
  EXPECT_EQ(E_FAIL, status.code);
  status.setMessage(u"message");
  status.addDetail(qx::kel::StatusEntry(1));
  qx::kel::StatusEntry withText(2);
  withText.setMessage(u"detail text");
  status.addDetail(withText);

  status.set(5);  // the details stay
  EXPECT_EQ(5, status.code);
  EXPECT_EQ(nullptr, status.message);
  ASSERT_NE(nullptr, status.details);
  ASSERT_EQ(2u, status.details->size());
  ASSERT_NE(nullptr, (*status.details)[1].message);
  EXPECT_EQ(qx::kel::WideString(u"detail text"), *(*status.details)[1].message);

  status.setMessage(u"again");
  status.preset(E_FAIL);
  EXPECT_EQ(E_FAIL, status.code);
  EXPECT_EQ(nullptr, status.message);
  EXPECT_EQ(nullptr, status.details);
  status.clearDetail();  // nothing held: nothing happens
  status.setMessage(u"freed by the destructor");
  status.addDetail(withText);
}

}  // namespace
