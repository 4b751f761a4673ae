#include "ini/ListMemBlock.h"

#include <cstdlib>
#include <cstring>
#include <limits>

uint32_t gListMemBlockCompareSize = 1;

namespace {

struct ListHeader {
  uint32_t magic;
  int32_t capacity;
  uint32_t elementSize;
  int32_t count;
};

constexpr uint32_t k_HEADER_SIZE = sizeof(ListHeader);

// The header of a list, or null when the handle does not hold one.
ListHeader* header(ListMemBlockHandle list) {
  if (list == nullptr || list->block == nullptr || list->size < k_HEADER_SIZE) return nullptr;
  auto* h = static_cast<ListHeader*>(list->block);
  return h->magic == k_LIST_MEM_BLOCK_MAGIC ? h : nullptr;
}

unsigned char* elementAt(ListHeader* h, int32_t position) {  // position is 1-based and valid
  return reinterpret_cast<unsigned char*>(h) + k_HEADER_SIZE +
         static_cast<uint64_t>(position - 1) * h->elementSize;
}

// Resolves a position for reading or removing n elements: -1 is the first element, 0 the last.
// Answers the first position of the range, or 0 when the range is not inside the list.
int32_t resolveRange(ListHeader const* h, int32_t position, int32_t n) {
  if (n < 1 || n > h->count) return 0;
  if (position == -1) position = 1;
  else if (position == 0) position = h->count;
  if (position < 1) return 0;
  if (static_cast<int64_t>(position) + n - 1 > h->count) return 0;
  return position;
}

// n elements of the list's size, in bytes, when that fits the 32-bit size.
bool bytesFor(ListHeader const* h, int32_t n, uint32_t& bytes) {
  uint64_t total = static_cast<uint64_t>(static_cast<uint32_t>(n)) * h->elementSize;
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  bytes = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

MemHandle MemHandleNew(uint32_t size) {
  auto* handle = static_cast<MemHandle>(std::malloc(sizeof(MemHandleRecord)));
  if (handle == nullptr) return nullptr;
  handle->block = nullptr;
  handle->size = 0;
  if (size > 0) {
    handle->block = std::calloc(1, size);
    if (handle->block == nullptr) {
      std::free(handle);
      return nullptr;
    }
    handle->size = size;
  }
  return handle;
}

void MemHandleDispose(MemHandle handle) {
  if (handle == nullptr) return;
  std::free(handle->block);
  std::free(handle);
}

uint32_t MemHandleGetSize(MemHandle handle) { return handle == nullptr ? 0 : handle->size; }

int MemHandleSetSize(MemHandle handle, uint32_t newSize) {
  if (handle == nullptr) return 0;
  if (newSize == handle->size) return 1;
  if (newSize == 0) {
    std::free(handle->block);
    handle->block = nullptr;
    handle->size = 0;
    return 1;
  }
  void* block = std::realloc(handle->block, newSize);
  if (block == nullptr) return 0;
  if (newSize > handle->size) {
    std::memset(static_cast<unsigned char*>(block) + handle->size, 0, newSize - handle->size);
  }
  handle->block = block;
  handle->size = newSize;
  return 1;
}

ListMemBlockHandle ListMemBlockNew(uint32_t elementSize) {
  MemHandle list = MemHandleNew(k_HEADER_SIZE);
  if (list == nullptr) return nullptr;
  auto* h = static_cast<ListHeader*>(list->block);
  h->magic = k_LIST_MEM_BLOCK_MAGIC;
  h->capacity = 0;
  h->elementSize = elementSize;
  h->count = 0;
  return list;
}

void ListMemBlockDispose(ListMemBlockHandle list) { MemHandleDispose(list); }

int32_t ListMemBlockCount(ListMemBlockHandle list) {
  ListHeader* h = header(list);
  return h == nullptr ? 0 : h->count;
}

int ListMemBlockInsertItems(ListMemBlockHandle list, void const* source, int32_t position, int32_t n) {
  ListHeader* h = header(list);
  if (h == nullptr || n < 1) return 0;
  if (static_cast<int64_t>(position) == static_cast<int64_t>(h->count) + 1) position = 0;
  if (position > h->count || position < -1) return 0;
  if (static_cast<int64_t>(h->count) + n > std::numeric_limits<int32_t>::max()) return 0;

  if (h->count + n > h->capacity) {
    int64_t capacity = static_cast<int64_t>(h->capacity) + n;
    uint64_t size = k_HEADER_SIZE + static_cast<uint64_t>(capacity) * h->elementSize;
    if (capacity > std::numeric_limits<int32_t>::max() ||
        size > std::numeric_limits<uint32_t>::max()) {
      return 0;
    }
    if (!MemHandleSetSize(list, static_cast<uint32_t>(size))) return 0;
    h = static_cast<ListHeader*>(list->block);
    h->capacity = static_cast<int32_t>(capacity);
  }

  if (position == -1) position = h->count > 0 ? 1 : 0;
  uint32_t bytes = 0;
  bytesFor(h, n, bytes);  // fits: the block holds capacity elements
  unsigned char* place;
  if (position == 0) {
    place = elementAt(h, h->count + 1);
  } else {
    place = elementAt(h, position);
    uint32_t tail = 0;
    bytesFor(h, h->count - position + 1, tail);
    std::memmove(place + bytes, place, tail);
  }
  if (source != nullptr) std::memcpy(place, source, bytes);
  else std::memset(place, 0, bytes);
  h->count += n;
  return 1;
}

int ListMemBlockInsertItem(ListMemBlockHandle list, void const* source, int32_t position) {
  return ListMemBlockInsertItems(list, source, position, 1);
}

void ListMemBlockRemoveItems(ListMemBlockHandle list, void* destination, int32_t position, int32_t n) {
  ListHeader* h = header(list);
  if (h == nullptr) return;
  int32_t first = resolveRange(h, position, n);
  if (first == 0) return;
  uint32_t bytes = 0;
  uint32_t tail = 0;
  bytesFor(h, n, bytes);
  bytesFor(h, h->count - (first + n - 1), tail);
  unsigned char* place = elementAt(h, first);
  if (destination != nullptr) std::memcpy(destination, place, bytes);
  std::memmove(place, place + bytes, tail);
  h->count -= n;
}

void ListMemBlockRemoveItem(ListMemBlockHandle list, void* destination, int32_t position) {
  ListMemBlockRemoveItems(list, destination, position, 1);
}

void ListMemBlockGetItems(ListMemBlockHandle list, void* destination, int32_t position, int32_t n) {
  ListHeader* h = header(list);
  if (h == nullptr || destination == nullptr) return;
  int32_t first = resolveRange(h, position, n);
  if (first == 0) return;
  uint32_t bytes = 0;
  bytesFor(h, n, bytes);
  std::memcpy(destination, elementAt(h, first), bytes);
}

void ListMemBlockGetItem(ListMemBlockHandle list, void* destination, int32_t position) {
  ListMemBlockGetItems(list, destination, position, 1);
}

void* ListMemBlockItemPtr(ListMemBlockHandle list, int32_t position) {
  ListHeader* h = header(list);
  if (h == nullptr) return nullptr;
  int32_t first = resolveRange(h, position, 1);
  return first == 0 ? nullptr : elementAt(h, first);
}

int32_t ListMemBlockFind(ListMemBlockHandle list, void const* key, int32_t start,
                         ListMemBlockCompareProc compare) {
  ListHeader* h = header(list);
  if (h == nullptr || key == nullptr || h->count == 0) return 0;
  if (compare == nullptr) {
    gListMemBlockCompareSize = h->elementSize;
    compare = ListMemBlockCompare;
  }
  int32_t first = resolveRange(h, start, 1);
  if (first == 0) return 0;
  for (int32_t i = first; i <= h->count; ++i) {
    if (compare(key, elementAt(h, i)) == 0) return i;
  }
  return 0;
}

int ListMemBlockCompare(void const* key, void const* element) {
  return std::memcmp(key, element, gListMemBlockCompareSize);
}
