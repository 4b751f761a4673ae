#pragma once
// Test seam of the variant payload library: allocation failure and a count of live objects.

#include <cstdint>

namespace vdguts::seam {
// Makes the next `count` constructions (New... and Clone) answer null, as when memory runs out.
void FailNextConstructions(int32_t count);
// Payload objects alive now.
int32_t LiveObjects();
}  // namespace vdguts::seam
