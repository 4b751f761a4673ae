#pragma once
// The status record of an interface-factory call: a result code (negative for failure), an
// optional message and optional details that a factory may add. The record belongs to the
// caller (a local or a member); this system only presets, sets and clears it.
//
// Messages, the detail vector and its storage come from the foundation's allocator pair.
// A factory in another library only stores `code`: it must not free what the caller allocated.
#include <cstdint>

#include "qx/kel/ResultCodes.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"

namespace qx::kel {

// One detail {code, message}; its fields have the form of the first two of StatusChain.
struct StatusEntry {
  int32_t code = E_FAIL;
  WideString* message = nullptr;  // owned; null when there is none

  StatusEntry() = default;
  explicit StatusEntry(int32_t c) : code(c) {}
  StatusEntry(StatusEntry const& other);
  StatusEntry& operator=(StatusEntry const& other);
  ~StatusEntry() { clearMessage(); }

  // Destroys and frees the message, when there is one.
  void clearMessage() noexcept;
  // Replaces the message by a copy of text.
  void setMessage(char16_t const* text);
};

struct StatusChain : StatusEntry {
  Vector<StatusEntry>* details = nullptr;  // owned; null when there are none

  explicit StatusChain(int32_t c = E_FAIL) : StatusEntry(c) {}
  ~StatusChain() { clearDetail(); }
  StatusChain(StatusChain const&) = delete;
  StatusChain& operator=(StatusChain const&) = delete;

  // Destroys and frees the details (every entry's message first), when there are any.
  void clearDetail() noexcept;
  // Before a factory call: clear the details, store the code, clear the message.
  void preset(int32_t c) noexcept;
  // A failure the caller found itself: store the code, clear the message; the details stay.
  void set(int32_t c) noexcept;
  // Appends a copy of entry to the details.
  void addDetail(StatusEntry const& entry);
};

}  // namespace qx::kel
