// ctest: threaded
#include "kovra/kvsock/module/KovraOEM.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using kovra::KovraOEM;

std::u16string U(const kovra::IKovraOEM::String& s) { return std::u16string(s.c_str(), s.length()); }

std::vector<std::u16string> Allowed(KovraOEM* oem) {
    qx::kel::Vector<kovra::IKovraOEM::String> list = oem->getAllowedVendors();
    std::vector<std::u16string> out;
    for (uint32_t i = 0; i < list.size(); ++i) out.push_back(U(list[i]));
    return out;
}

TEST(KovraOEM, DefaultsAreTagQXAndAnEmptyList) {
    KovraOEM* oem = KovraOEM::getInstance();
    EXPECT_EQ(U(oem->getVendor()), u"QX");
    EXPECT_TRUE(Allowed(oem).empty());
    EXPECT_EQ(oem->Release(), 0u);
}

TEST(KovraOEM, AllowedVendorsAreAppendedInOrderWithDuplicates) {
    KovraOEM* oem = KovraOEM::getInstance();
    const char16_t* one[] = {u"qx"};
    const char16_t* two[] = {u"Acme", u"QX", u"ignored"};
    oem->setAllowedVendors(one, 1);
    oem->setAllowedVendors(two, 0);
    EXPECT_EQ(Allowed(oem), (std::vector<std::u16string>{u"qx"}));
    oem->setAllowedVendors(two, 2);
    EXPECT_EQ(Allowed(oem), (std::vector<std::u16string>{u"qx", u"Acme", u"QX"}));
    oem->setAllowedVendors(nullptr, 3);
    EXPECT_EQ(Allowed(oem).size(), 3u);
    // What a caller got is a copy.
    qx::kel::Vector<kovra::IKovraOEM::String> copy = oem->getAllowedVendors();
    oem->setAllowedVendors(one, 1);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_EQ(oem->Release(), 0u);
}

TEST(KovraOEM, OneObjectWhileReferencedThenFreshDefaults) {
    KovraOEM* first = KovraOEM::getInstance();
    KovraOEM* second = KovraOEM::getInstance();
    EXPECT_EQ(first, second);
    first->setVendor(u"Acme");
    const char16_t* list[] = {u"Acme"};
    first->setAllowedVendors(list, 1);
    EXPECT_EQ(U(second->getVendor()), u"Acme");
    EXPECT_EQ(first->AddRef(), 3u);
    EXPECT_EQ(first->Release(), 2u);
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_EQ(first->Release(), 0u);

    KovraOEM* again = KovraOEM::getInstance();
    EXPECT_EQ(U(again->getVendor()), u"QX");
    EXPECT_TRUE(Allowed(again).empty());
    again->setVendor(nullptr);
    EXPECT_EQ(U(again->getVendor()), u"");
    EXPECT_EQ(again->Release(), 0u);
}

TEST(KovraOEM, QueryInterface) {
    const _GUID iidOem = {0x210DEFC1, 0x1B86, 0x11D4, {0x8B, 0x01, 0x00, 0x60, 0x08, 0xC1, 0x63, 0x37}};
    EXPECT_TRUE(kovra::IID_IKOVRAOEM == iidOem);

    KovraOEM* oem = KovraOEM::getInstance();
    void* viaUnknown = nullptr;
    void* viaOem = nullptr;
    EXPECT_EQ(oem->QueryInterface(IID_IUnknown, &viaUnknown), S_OK);
    EXPECT_EQ(oem->QueryInterface(kovra::IID_IKOVRAOEM, &viaOem), S_OK);
    EXPECT_EQ(viaUnknown, viaOem);
    EXPECT_EQ(viaOem, static_cast<kovra::IKovraOEM*>(oem));

    _GUID other = iidOem;
    other.Data4[7] ^= 1;
    void* none = &other;
    EXPECT_EQ(oem->QueryInterface(other, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Two references were added, one per successful answer.
    EXPECT_EQ(oem->Release(), 2u);
    EXPECT_EQ(oem->Release(), 1u);
    EXPECT_EQ(oem->Release(), 0u);
}

TEST(KovraOEM, MadeAndReleasedFromManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            const char16_t* list[] = {u"Acme"};
            for (int i = 0; i < 500; ++i) {
                KovraOEM* oem = KovraOEM::getInstance();
                if ((i + t) % 3 == 0) oem->setAllowedVendors(list, 1);
                kovra::IKovraOEM::String vendor = oem->getVendor();
                EXPECT_EQ(U(vendor), u"QX");
                oem->Release();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    KovraOEM* oem = KovraOEM::getInstance();
    EXPECT_EQ(oem->Release(), 0u);
}

}  // namespace
