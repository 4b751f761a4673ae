#include "qx/kel/CriticalSection.h"

#include "qx/kel/osdep/CriticalSection.h"

namespace qx::kel {

// If the inner lock's constructor raises, `new` frees its storage before the exception leaves.
CriticalSection::CriticalSection() : cs_(new osdep::CriticalSection) {}

CriticalSection::~CriticalSection() {
  if (cs_ != nullptr) delete cs_;
}

void CriticalSection::enter() { cs_->enter(); }

void CriticalSection::leave() { cs_->leave(); }

bool CriticalSection::tryEnter() { return cs_->tryEnter() != 0; }

}  // namespace qx::kel
