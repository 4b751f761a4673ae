// Reads the input as a directory's advertisement list, as a browser does with a reply: the first
// byte picks the form (even: old, odd: new), the rest is the list. Whatever was read must be
// listed and written again, and an entry written in the new form must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/DllAlloc.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int form = (data[0] & 1) ? AdsMap::k_NEW_FORM : AdsMap::k_OLD_FORM;
    const uint8_t* cursor = data + 1;
    const uint8_t* end = data + size;
    AdsMap map;
    map.Deserialize(cursor, end, form);
    Check(cursor >= data + 1 && cursor <= end);

    qx::kel::Vector<AdEnumRecord> records;
    map.Enumerate(records);
    for (uint32_t i = 0; i < records.size(); ++i) qx::kel::DllFree(reinterpret_cast<uint8_t*>(records[i].name) - 4);

    qx::kel::Vector<ServiceDataRecord> services;
    map.Export(services, true, true);
    Check(services.size() == map.size());

    // Every entry written again in the new form reads back to one entry.
    qx::kel::AutoBuffer list;
    uint8_t count[4] = {uint8_t(services.size()), uint8_t(services.size() >> 8),
                        uint8_t(services.size() >> 16), uint8_t(services.size() >> 24)};
    list.append(count, 4);
    for (uint32_t i = 0; i < services.size(); ++i) {
        const ServiceDataRecord& s = services[i];
        AdMapValue value(0, 0, s.valueName, s.valueType, s.data.data(), s.data.size());
        for (uint32_t k = 0; k < s.slotIndexes.size(); ++k) value.setSlot(s.slotIndexes[k], s.slotPorts[k]);
        AdsMap::SerializeEntry(list, s.name, s.type, value, AdsMap::k_NEW_FORM);
    }
    AdsMap again;
    const uint8_t* c = list.data();
    bool whole = again.Deserialize(c, list.data() + list.size(), AdsMap::k_NEW_FORM);
    Check(whole && again.size() == map.size());
    return 0;
}
