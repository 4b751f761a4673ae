// Reads a wide string's wire form from arbitrary bytes. Malformed input must be refused with the
// reader's one failure and leave cursor and string alone; accepted input must write back to
// exactly the bytes read (the decoder accepts only the one form of each character).
#include <cstdint>
#include <cstring>
#include <vector>

#include "qx/kel/Exception.h"
#include "qx/kel/StringBase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> input(data, data + size);  // exactly the bytes, nothing after them
  const std::uint8_t* first = input.data();
  const std::uint8_t* end = first + input.size();
  const std::uint8_t* cursor = first;
  qx::kel::WideString text(u"before");
  try {
    qx::kel::Deserialize(text, cursor, end);
  } catch (const qx::kel::exception::DeserializationError&) {
    if (cursor != first || !(text == u"before")) __builtin_trap();
    return 0;
  }
  const auto consumed = static_cast<std::size_t>(cursor - first);
  std::vector<std::uint8_t> again(qx::kel::SerializedSize(text));
  std::uint8_t* out = again.data();
  qx::kel::Serialize(text, out, again.data() + again.size());
  if (again.size() != consumed || std::memcmp(again.data(), first, consumed) != 0) __builtin_trap();
  return 0;
}
