#include "platform/vx_errno.h"

#include <cerrno>

extern "C" int errnoGet(void) { return errno; }

extern "C" STATUS errnoSet(int errorValue) {
  errno = errorValue;
  return OK;
}
