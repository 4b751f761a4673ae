#pragma once
// Release assertions: a broken internal expectation is written to the system log, but only when
// the configuration file enables it (section "QHE", key "ShowReleaseAsserts" = True). The switch
// is read once, when the module is loaded. Reporting never fails and never stops the caller.
#include <cstdint>

namespace qx::kel::osdep {

// Logs "<file>(<line>): Release Assertion failed: <text>" followed by a bell and a line feed,
// where text is the message, or the expression when the message is empty.
void OutputReleaseAssertion(char const* expression, char const* message, char const* file, int32_t line);

// The switch as the configuration file has it now (false when absent or not a boolean).
bool GetShowAssertDialog();

// Test seam: the switch that OutputReleaseAssertion obeys. Answers the previous value.
bool SetShowReleaseAssertsForTesting(bool show);

}  // namespace qx::kel::osdep
