#pragma once

// Which vendor this system speaks for and which vendors it accepts: one process-wide,
// reference-counted object, made on first use and gone again with its last reference.
//
// The vendor tag travels in every extended connect request; an accepting ads manager refuses
// requests from vendors outside a non-empty list of allowed vendors. By default the tag is "QX"
// and the list is empty, and an empty list accepts every vendor.

#include <cstdint>

#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"
#include "platform/guts_com.h"
#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"

namespace kovra {

// {210DEFC1-1B86-11D4-8B01-006008C16337}
extern const _GUID IID_IKOVRAOEM;

class IKovraOEM : public IUnknown {
public:
    using String = qx::kel::WideString;

    virtual void setVendor(const char16_t* vendor) = 0;
    // Appends the first n entries of the list; those already there stay.
    virtual void setAllowedVendors(const char16_t** list, uint32_t n) = 0;
    virtual String getVendor() = 0;
    virtual qx::kel::Vector<String> getAllowedVendors() = 0;
};

class KovraOEM : public IKovraOEM {
public:
    // The one object, with a reference for the caller.
    static KovraOEM* getInstance();

    int32_t QueryInterface(const _GUID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    void setVendor(const char16_t* vendor) override;
    void setAllowedVendors(const char16_t** list, uint32_t n) override;
    String getVendor() override;
    qx::kel::Vector<String> getAllowedVendors() override;

private:
    KovraOEM();
    virtual ~KovraOEM();
    KovraOEM(const KovraOEM&) = delete;
    KovraOEM& operator=(const KovraOEM&) = delete;

    String vendor_;
    qx::kel::Vector<String> allowed_;
    uint32_t refCount_;

    static qx::platform::ModuleStatic<qx::kel::CriticalSection> guard_;
    static KovraOEM* instance_;
};

}  // namespace kovra
