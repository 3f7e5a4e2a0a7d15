// Shared fixture of the private-cluster, transport, history and automation tests: a data directory
// of the test's own, a driven clock, the ZCL core on a recording link (every general command and
// every 0xFFF2 frame written is kept), the northbound messages published, and devices made on demand.
#pragma once

#include <string>
#include <vector>

#include "base_fixture.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/zapi.h"
#include "storage.h"
#include "zcl/zcl_port.h"
#include "zcl/zcl_velk_object_name.h"
#include "ztimer.h"

namespace velk_test {

inline uint64_t &g_now = ostrel_test::g_clock_ms;

struct Written {
    ZCL_tsAddress addr;
    uint16_t cluster;
    uint16_t attribute;
    uint16_t manu;
    uint8_t type;
    uint32_t packetId;
    std::vector<uint8_t> value;
};
inline std::vector<Written> g_written;
inline std::vector<std::string> &g_published = ostrel_test::g_north_text;

inline int on_general(const ZCL_tsGeneralCmd *c)
{
    if (c->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        const auto &w = c->uPayload.sWrite;
        g_written.push_back({c->psHeader->sAddress, c->psHeader->u16ClusterId, w.u16AttributeId,
                             c->psHeader->u16ManufacturerCode, w.u8DataType, c->psHeader->u32PacketId,
                             std::vector<uint8_t>(w.pu8Value, w.pu8Value + w.u8ValueLength)});
    }
    return 0;
}
inline int on_cluster(ZCL_tsClusterCmd *) { return 0; }

// The 0xFFF2 frames written, in order.
inline std::vector<std::vector<uint8_t>> frames()
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto &w : g_written) {
        if (w.cluster == 0xFCC0 && w.attribute == 0xFFF2) out.push_back(w.value);
    }
    return out;
}

// A frame as a device sends it (independent of the production encoder): single frame when all==1.
inline std::vector<uint8_t> device_frame(uint8_t type, uint8_t op, uint8_t seq, const std::vector<uint8_t> &payload,
                                         uint8_t all = 1, uint8_t cur = 1)
{
    std::vector<uint8_t> f = {0, 0xAA, type, (uint8_t)payload.size(), (uint8_t)(op << 5 | 1 << 2 | (all > 1 ? 2 : 0)),
                              seq};
    if (all > 1) {
        f.push_back(all);
        f.push_back(cur);
    }
    unsigned s = 0;
    for (size_t i = 1; i < f.size(); i++) s += f[i];
    f.push_back((uint8_t)(0x100 - (s & 0xFF)));
    f.insert(f.end(), payload.begin(), payload.end());
    f[0] = (uint8_t)(f.size() - 1);
    return f;
}

class Fixture : public ostrel_test::GatewayTest {
protected:
    Fixture() : GatewayTest("velk-test", 1000000, {on_general, on_cluster}) {}

    void SetUp() override
    {
        GatewayTest::SetUp();
        g_written.clear();
        storage_entry_list_reset();
        ZSDEV_vVelkTransportV2Reset();
        ostrel_test::object_names_clear();
    }

    void TearDown() override
    {
        ZSDEV_vVelkTransportV2Reset();
        ZSDEV_vVelkTransportV2SetHooks(nullptr);
        ostrel_test::object_names_clear();
        GatewayTest::TearDown();
        storage_entry_list_reset();
    }

    // Advances the clock in 10 ms timer ticks and runs the transport's 500 ms step on its beat.
    void advance(uint64_t ms)
    {
        for (uint64_t t = 0; t < ms; t += 10) {
            g_now += 10;
            ZTIMER_vTick();
            if (g_now % 500 == 0) ZSDEV_vVelkTransportV2Task();
        }
    }

    ZDEV_tsDevListItem *device(uint16_t shortId, uint32_t key = 0xFFFFFFFFu, uint8_t appVer = 3)
    {
        ZDEV_tsDevListItem *e = ostrel_test::add_device(0x158d000000000000ull | shortId, shortId, key, 0x115F);
        e->psDevObject->u8AppVer = appVer;
        return e;
    }
};

}  // namespace velk_test
