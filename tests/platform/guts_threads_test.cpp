// ctest: threaded
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_interfaces.h"
#include "platform/guts_seam.h"

namespace {

// Values are used by one thread at a time, but copies on different threads share one payload:
// its count must survive concurrent copies and releases, and the last release frees it once.
TEST(VarDataGutsThreads, SharedPayloadCountsSurviveConcurrentCopies) {
  int32_t const live = vdguts::seam::LiveObjects();
  {
    VarData const original("shared text");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&original] {
        VarData mine(original);  // each thread starts from its own copy
        for (int i = 0; i < 20000; ++i) {
          VarData copy(mine);
          VarData other;
          other = copy;
          copy.Clear();
        }
      });
    }
    for (auto& th : threads) th.join();
    IVarDataGuts* const g = original.GetPayload();
    g->AddRef();
    EXPECT_EQ(g->Release(), 1u);
  }
  EXPECT_EQ(vdguts::seam::LiveObjects(), live);
}

}  // namespace
