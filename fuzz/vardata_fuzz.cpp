// Reads the input as serialised variant values, as a host would hand them over: the first byte
// picks the form (odd: compact, even: full), the rest holds up to two values one after the
// other. Whatever was read must order consistently, survive copying and every kind change, and
// leave no payload behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kovra/kvstatic/vardata.h"
#include "platform/guts_seam.h"
#include "qx/kel/Exception.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

int Sign(int32_t r) { return (r > 0) - (r < 0); }

bool Read(VarData& out, const uint8_t*& cursor, const uint8_t* end, bool compact) {
  const uint8_t* const before = cursor;
  try {
    VarData::Deserialize(out, cursor, end, compact);
  } catch (const qx::kel::exception::DeserializationError&) {
    Check(cursor == before);
    return false;
  }
  Check(cursor > before && cursor <= end);
  return true;
}

void Exercise(const VarData& v) {
  // A copy made unique is equal to what it was copied from.
  VarData copy(v);
  copy.MakeUnique();
  Check(copy.Compare(v) == 0 && v.Compare(copy) == 0);
  uint32_t const targets[] = {VAR_BOOL, VAR_DOUBLE, VAR_ANSI, VAR_UNICODE, VAR_RAW,
                              VAR_DICTIONARY, VAR_TIMEVALUE, VAR_FLEXDATA, VAR_WORD32};
  for (uint32_t target : targets) {
    VarData c(v);
    c.ChangeType(target);
    Check(c.Kind() == target || v.Kind() == VAR_FLEXDATA);
  }
  VarData vector(v);
  vector.SetElement(1, v);
  Check(vector.Kind() == VAR_VECTOR);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t const live = vdguts::seam::LiveObjects();
  {
    bool const compact = (data[0] & 1) != 0;
    const uint8_t* cursor = data + 1;
    const uint8_t* const end = data + size;
    VarData a, b;
    if (Read(a, cursor, end, compact)) {
      Exercise(a);
      if (Read(b, cursor, end, compact)) {
        Exercise(b);
        Check(Sign(a.Compare(b)) == -Sign(b.Compare(a)));
      }
    }
  }
  Check(vdguts::seam::LiveObjects() == live);
  return 0;
}
