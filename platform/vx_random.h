#pragma once
// The system's random source: bytes from the kernel's generator, for keys made at start-up.

#include <cstddef>

namespace qx::platform {

// Fills the buffer; answers false (the buffer then holds no usable key) when the source fails.
bool randomBytes(void* buffer, std::size_t length);

}  // namespace qx::platform
