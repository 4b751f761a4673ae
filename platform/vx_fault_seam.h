#pragma once
// Test seam: make the platform's creation calls fail on purpose, to exercise the paths that
// handle the failure (a thread whose semaphores or task cannot be made, say).
//
//     qx::platform::failCalls(qx::platform::Fault::TaskSpawn, EAGAIN);  // the next spawn fails
//     qx::platform::failCalls(qx::platform::Fault::SemCreate, ENOMEM, 1); // the 2nd create fails
//     qx::platform::clearFaults();
//
// A failing call returns its error result and leaves the given error number in errnoGet.

#include <cstdint>

namespace qx::platform {

enum class Fault { SemCreate, TaskSpawn, TaskInfo, Count_ };

// After `skip` calls of that kind succeed, the next `count` fail with error number `err`.
void failCalls(Fault fault, int err, uint32_t skip = 0, uint32_t count = 1);
void clearFaults();

// Used by the platform's calls: true (and the error number) when this call is to fail.
bool takeFault(Fault fault, int* err);

}  // namespace qx::platform
