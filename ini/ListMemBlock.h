#pragma once
// Memory handles and list blocks: a small plain-function container library.
//
// A memory handle owns one resizable block; users keep the handle, never the block pointer,
// across a resize. A list block is a memory handle whose data is a header followed by elements
// of one fixed size, addressed by 1-based position. Where a position is taken, -1 means the
// first element and 0 the last one; for insertion 0 and count + 1 both mean "after the last".
// Every function accepts a null handle and then does nothing (or answers 0 / null).
// Sizes are 32-bit; every size computation is checked, and one that would overflow is refused
// like an allocation failure.
#include <cstdint>

struct MemHandleRecord {
  void* block;    // the data, null for a size of 0
  uint32_t size;  // bytes of data
};
using MemHandle = MemHandleRecord*;

// A list block is a memory handle holding the list header and its elements.
using ListMemBlockHandle = MemHandle;

// A comparison function gets the key and a pointer to an element; 0 means a match.
using ListMemBlockCompareProc = int (*)(void const* key, void const* element);

constexpr uint32_t k_LIST_MEM_BLOCK_MAGIC = 0x4C495354;  // "LIST"

// Number of bytes the default comparison compares; set by ListMemBlockFind when it is given no
// comparison function.
extern uint32_t gListMemBlockCompareSize;

MemHandle MemHandleNew(uint32_t size);
void MemHandleDispose(MemHandle handle);
uint32_t MemHandleGetSize(MemHandle handle);
// 1 done, 0 out of memory (the handle is then unchanged). Bytes added at the end are zeroed.
int MemHandleSetSize(MemHandle handle, uint32_t newSize);

ListMemBlockHandle ListMemBlockNew(uint32_t elementSize);
void ListMemBlockDispose(ListMemBlockHandle list);
int32_t ListMemBlockCount(ListMemBlockHandle list);

// 1 inserted, 0 refused or out of memory (nothing changes). A null source inserts zero bytes.
int ListMemBlockInsertItems(ListMemBlockHandle list, void const* source, int32_t position, int32_t n);
int ListMemBlockInsertItem(ListMemBlockHandle list, void const* source, int32_t position);

// Copies the removed elements to destination first when it is not null.
void ListMemBlockRemoveItems(ListMemBlockHandle list, void* destination, int32_t position, int32_t n);
void ListMemBlockRemoveItem(ListMemBlockHandle list, void* destination, int32_t position);

void ListMemBlockGetItems(ListMemBlockHandle list, void* destination, int32_t position, int32_t n);
void ListMemBlockGetItem(ListMemBlockHandle list, void* destination, int32_t position);

// The element in place, valid until the next insertion; null when there is none there.
void* ListMemBlockItemPtr(ListMemBlockHandle list, int32_t position);

// Position of the first element from start on that compares equal to key, else 0.
int32_t ListMemBlockFind(ListMemBlockHandle list, void const* key, int32_t start,
                         ListMemBlockCompareProc compare);

// Byte comparison of gListMemBlockCompareSize bytes.
int ListMemBlockCompare(void const* key, void const* element);
