#pragma once
// The controller's system log. logMsg formats its message at once (nothing is read from the
// caller's memory later) and writes the text to standard error, or to the sink a test installed.

extern "C" int logMsg(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Test seam: every logged text goes to sink instead of standard error while one is set.
// Pass null to restore standard error.
using VxLogSink = void (*)(char const* text, void* context);
void vxLogSetSink(VxLogSink sink, void* context);
