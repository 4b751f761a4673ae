#include "qx/kel/StatusChain.h"

#include <new>

#include "qx/kel/DllAlloc.h"

namespace qx::kel {

namespace {
template <class T, class... Args>
T* allocate(Args&&... args) {
  void* storage = DllAlloc(sizeof(T));
  try {
    return new (storage) T(static_cast<Args&&>(args)...);
  } catch (...) {
    DllFree(storage);
    throw;
  }
}

template <class T>
void destroy(T* object) noexcept {
  if (object == nullptr) return;
  object->~T();
  DllFree(object);
}
}  // namespace

StatusEntry::StatusEntry(StatusEntry const& other) : code(other.code) {
  if (other.message != nullptr) message = allocate<WideString>(*other.message);
}

StatusEntry& StatusEntry::operator=(StatusEntry const& other) {
  if (this == &other) return *this;
  WideString* copy = other.message != nullptr ? allocate<WideString>(*other.message) : nullptr;
  clearMessage();
  code = other.code;
  message = copy;
  return *this;
}

void StatusEntry::clearMessage() noexcept {
  destroy(message);
  message = nullptr;
}

void StatusEntry::setMessage(char16_t const* text) {
  WideString* copy = allocate<WideString>(text);
  clearMessage();
  message = copy;
}

void StatusChain::clearDetail() noexcept {
  destroy(details);
  details = nullptr;
}

void StatusChain::preset(int32_t c) noexcept {
  clearDetail();
  code = c;
  clearMessage();
}

void StatusChain::set(int32_t c) noexcept {
  code = c;
  clearMessage();
}

void StatusChain::addDetail(StatusEntry const& entry) {
  if (details == nullptr) details = allocate<Vector<StatusEntry>>();
  details->push_back(entry);
}

}  // namespace qx::kel
