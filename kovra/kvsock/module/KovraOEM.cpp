#include "kovra/kvsock/module/KovraOEM.h"

#include "qx/kel/ResultCodes.h"

namespace kovra {

namespace {
using Hold = qx::kel::CriticalSectionLock;
}  // namespace

const _GUID IID_IKOVRAOEM = {0x210DEFC1, 0x1B86, 0x11D4, {0x8B, 0x01, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};

qx::platform::ModuleStatic<qx::kel::CriticalSection> KovraOEM::guard_;
KovraOEM* KovraOEM::instance_ = nullptr;

KovraOEM::KovraOEM() : vendor_(u"QX"), refCount_(1) {}

KovraOEM::~KovraOEM() {
    // Let an operation still running on another thread end first.
    Hold hold(*guard_);
}

KovraOEM* KovraOEM::getInstance() {
    Hold hold(*guard_);
    if (instance_ != nullptr)
        instance_->AddRef();
    else
        instance_ = new KovraOEM();
    return instance_;
}

int32_t KovraOEM::QueryInterface(const _GUID& iid, void** out) {
    Hold hold(*guard_);
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRAOEM)) return E_NOINTERFACE;
    *out = static_cast<IKovraOEM*>(this);
    AddRef();
    return S_OK;
}

uint32_t KovraOEM::AddRef() {
    Hold hold(*guard_);
    return ++refCount_;
}

uint32_t KovraOEM::Release() {
    {
        Hold hold(*guard_);
        uint32_t count = --refCount_;
        if (count != 0) return count;
        if (instance_ == this) instance_ = nullptr;
    }
    delete this;
    return 0;
}

void KovraOEM::setVendor(const char16_t* vendor) {
    Hold hold(*guard_);
    vendor_ = vendor;
}

void KovraOEM::setAllowedVendors(const char16_t** list, uint32_t n) {
    Hold hold(*guard_);
    if (list == nullptr) return;
    for (uint32_t i = 0; i < n; ++i) allowed_.push_back(String(list[i]));
}

KovraOEM::String KovraOEM::getVendor() {
    Hold hold(*guard_);
    return vendor_;
}

qx::kel::Vector<KovraOEM::String> KovraOEM::getAllowedVendors() {
    Hold hold(*guard_);
    return allowed_;
}

}  // namespace kovra
