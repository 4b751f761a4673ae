#pragma once
// Interfaces obtained from a shared library by calling a factory function that it exports.
//
// A factory takes the interface version asked for and the caller's status record, sets the
// status and answers an object whose count it has not raised (null allowed). The loader wraps
// the answer, checks its type and, on success, leaves the library loaded in the caller's holder
// for as long as the holder keeps the interface.
#include <cstdint>

#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StatusChain.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/osdep/ReleaseAssert.h"
#include "qx/kel/osdep/SharedLibrary.h"

namespace qx::kel {

using InterfaceFactory = IRefCounted* (*)(uint32_t version, StatusChain& status);

// One factory call being prepared. Making it presets the status (E_FAIL).
class InterfaceRequest {
 public:
  InterfaceRequest(uint32_t version, StatusChain& status, WideString const& symbolName);
  InterfaceRequest(InterfaceRequest const&) = delete;
  InterfaceRequest& operator=(InterfaceRequest const&) = delete;

  // Finds the factory in the library and calls it. Empty on failure, with the status telling why:
  // 0x8ABC7021 when the library has no such symbol, else what the factory set.
  SmartPtr<IRefCounted> invoke(osdep::SharedLibrary& library);
  // Calls the factory and wraps its answer; empty when the status it set is a failure.
  SmartPtr<IRefCounted> call(InterfaceFactory factory);

  StatusChain& status() { return status_; }

 private:
  uint32_t version_;
  StatusChain& status_;
  WideString symbolName_;
};

// What a successful load leaves with the caller. The interface is released before the library
// is unloaded.
template <class I>
struct LibraryInterface {
  osdep::SharedLibrary library;
  SmartPtr<I> interface;
};

namespace detail {
inline constexpr char k_LOAD_SOURCE[] = "qx/kel/LoadSharedLibrary";
inline constexpr int32_t k_CAST_ASSERT_LINE = 283;

// Stores a factory's result in the holder when it is an I, together with a load of its own of
// the library the result came from.
template <class I>
void AdoptInterface(osdep::SharedLibrary const& library, SmartPtr<IRefCounted> const& result, StatusChain& status,
                    LibraryInterface<I>& holder) {
  if (!result) {
    if (Succeeded(status.code)) status.set(E_NOINTERFACE);
    return;
  }
  SmartPtr<I> cast(dynamic_cast<I*>(result.get()));
  if (!cast) {
    osdep::OutputReleaseAssertion(
        "false", "if getInterfaceFunc() succeeds, the returned pointer should be castable to the desired interface",
        k_LOAD_SOURCE, k_CAST_ASSERT_LINE);
    status.set(E_NOINTERFACE);
    return;
  }
  osdep::SharedLibrary kept(library);  // kept while the holder lives
  if (!kept.isLoaded()) {
    status.set(E_FAIL);
    return;
  }
  holder.interface = cast;  // an earlier interface is released while its library is still loaded
  holder.library = kept;
}
}  // namespace detail

// Loads one library and, when its factory answers an object of type I, fills the holder. When
// the status is not a failure but no interface could be stored (no object, or one of another
// type), the status becomes E_NOINTERFACE: success always comes with a filled holder.
template <class I>
void LoadLibraryInterface(WideString const& path, InterfaceRequest& request, LibraryInterface<I>& holder) {
  osdep::SharedLibrary library(path, true);
  SmartPtr<IRefCounted> result = request.invoke(library);
  detail::AdoptInterface(library, result, request.status(), holder);
}

}  // namespace qx::kel

namespace qx::halvo {

// The companion library's interfaces. The module only holds the interface; it calls nothing in it.
class IHalvo : public kel::RefCountedInterface<IHalvo> {
 protected:
  ~IHalvo() = default;
};
class IHalvo2 : public IHalvo {
 protected:
  ~IHalvo2() = default;
};
class IHalvo3 : public IHalvo2 {
 protected:
  ~IHalvo3() = default;
};

// The companion library's factory, exported by that library (never linked into the module).
class __attribute__((visibility("default"))) HalvoCore {
 public:
  static kel::IRefCounted* GetInterface(uint32_t version, kel::StatusChain& status);
};

// The linker-level name of HalvoCore::GetInterface, as the factory is looked up.
inline constexpr char16_t k_HALVO_FACTORY_SYMBOL[] = u"_ZN2qx5halvo9HalvoCore12GetInterfaceEjRNS_3kel11StatusChainE";

// Loads the companion library: a relative name from the system library directory first, then
// (and an absolute name only) as given. The status tells the outcome; the holder holds the
// interface only after a successful attempt.
void LoadHalvoCore(kel::WideString const& name, uint32_t version, kel::LibraryInterface<IHalvo3>& holder,
                   kel::StatusChain& status);

}  // namespace qx::halvo
