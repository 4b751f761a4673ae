#include "platform/vx_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {
std::mutex& sinkLock() {
  static std::mutex lock;
  return lock;
}
VxLogSink g_sink = nullptr;
void* g_context = nullptr;
}  // namespace

extern "C" int logMsg(char const* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return -1;
  }
  std::string text(static_cast<size_t>(needed), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);

  std::lock_guard<std::mutex> guard(sinkLock());
  if (g_sink != nullptr) {
    g_sink(text.c_str(), g_context);
  } else {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  return needed;
}

void vxLogSetSink(VxLogSink sink, void* context) {
  std::lock_guard<std::mutex> guard(sinkLock());
  g_sink = sink;
  g_context = context;
}
