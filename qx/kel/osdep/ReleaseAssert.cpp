#include "qx/kel/osdep/ReleaseAssert.h"

#include <atomic>

#include "platform/vx_log.h"
#include "qx/kel/osdep/INIFileManager.h"

namespace qx::kel::osdep {

namespace {
// Read while the module loads; false until then.
std::atomic<bool> k_showAssertDialog{false};

struct ReadAssertSwitch {
  ReadAssertSwitch() {
    try {
      k_showAssertDialog = GetShowAssertDialog();
    } catch (...) {
      k_showAssertDialog = false;  // out of memory while loading: assertions stay silent
    }
  }
};
ReadAssertSwitch g_readAssertSwitch;
}  // namespace

bool GetShowAssertDialog() {
  INIFileManager config(GetIniFilePath(), "QHE");
  bool show = false;
  if (!config.readBool(config.section(), "ShowReleaseAsserts", show)) return false;
  return show;
}

void OutputReleaseAssertion(char const* expression, char const* message, char const* file, int32_t line) {
  if (!k_showAssertDialog) return;
  char const* text = (message != nullptr && *message != '\0') ? message : expression;
  logMsg("%s(%d): Release Assertion failed: %s\a\n", file != nullptr ? file : "", static_cast<int>(line),
         text != nullptr ? text : "");
}

bool SetShowReleaseAssertsForTesting(bool show) { return k_showAssertDialog.exchange(show); }

}  // namespace qx::kel::osdep
