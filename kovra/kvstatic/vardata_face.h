#pragma once
// Reaching one interface of a payload object, for VarData's own sources.

#include "platform/guts_interfaces.h"

namespace vardata_detail {

// The payload's interface iid with the reference QueryInterface took, or null (no payload, or
// no such interface).
template <class Face>
Face* faceOf(IVarDataGuts* g, const _GUID& iid) {
  void* p = nullptr;
  if (!g || g->QueryInterface(iid, &p) < 0) return nullptr;
  return static_cast<Face*>(p);
}

}  // namespace vardata_detail
