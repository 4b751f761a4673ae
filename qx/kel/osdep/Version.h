#pragma once
// The module's version record: a static, null-terminated array of narrow strings
// "nQXVersion_<key>=<value>", read by the host through the exported accessor below.

extern "C" {
// Exported under this plain name. The array is never changed or freed.
__attribute__((visibility("default"))) char const* const* nQXVersion_KVSOCK_IMPL_getVersionStringArray();
}
