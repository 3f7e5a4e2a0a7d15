// Models whose handlers report properties north: each model id of the table gives its key, its
// device id reaches a handler with a describe row for the property, and the match list names the
// property for that model (directly or through the model's family).
#include <gtest/gtest.h>
#include <string.h>

#include "devices/device.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/zapi.h"

namespace model_match_test {

namespace {

bool handler_has_row(const ZDEV_tsDevHandler *h, uint32_t key, uint16_t pid)
{
    if (h == nullptr || h->psDevAttributeDescribe == nullptr) return false;
    for (int i = 0; i < h->iDescribeCount(); i++) {
        const ZDEV_tsDevAttributeDescribe &r = h->psDevAttributeDescribe[i];
        if (h->bModelKeyMatch(r.u32ModelKey, key) && r.u16DevPropertyId == pid) return true;
    }
    return false;
}

}  // namespace

TEST(ModelMatch, HandlerPropertiesOfTheseModelsHaveResourceNames)
{
    const struct {
        const char *model;
        uint32_t key;
        uint16_t pid;
        const char *resource;
    } cases[] = {
        {"velk.switch.m3aeu1", 219, 0x000C, "13.2.85"},      // button 2
        {"velk.switch.m3acn1", 225, 0x0029, "8.2.2163"},     // bound devices of channel 3
        {"velk.switch.r3acn1", 220, 0x0050, "8.0.2207"},     // time window
        {"velk.switch.l1aeu1", 355, 0x0007, "4.1.85"},       // channel 1
        {"velk.switch.l1aeu1", 355, 0x0035, "14.2.85"},
        {"velk.remote.w2acn01", 135, 0x0011, "13.5.85"},     // both buttons
        {"velk.cube.acgl01", 390, 0x0100, "13.1.85"},        // gesture
        {"velk.airrtc.cmp01", 38, 0x4002, nullptr},          // transport only: no name
        {"velk.light.cwopcn02", 391, 15, "4.2.85"},          // on/off of endpoint 2
        {"velk.sensor_motion.lux1", 52, 5, "0.4.85"},        // light level
        {"velk.sensor_motion.aq2", 28, 3, "3.1.85"},         // occupancy
        {"velk.smoke.acn02", 439, 0x000F, "4.12.85"},
        {"velk.magnet.iaz01", 450, 0x0001, "3.1.85"},
        {"velk.magnet.agl02", 351, 0x0001, "3.1.85"},
        {"velk.flood.agl02", 350, 0x0002, "3.1.85"},
        {"velk.plug.v2", 25, 0x0001, "4.1.85"},              // like key 11: its rows come from its model row
        {"velk.plug.v2", 25, 0x0005, "0.12.85"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.model);
        ASSERT_EQ(ZDEV_u32GetModelKeyById(c.model), c.key);
        const ZDEV_tsModelInfo *info = ZDEV_psModelInfoFindById(c.model);
        ASSERT_NE(info, nullptr);
        const ZSDEV_tsSubDevDefine *def = ZSDEV_psSubDevDefineFind(info->u16DeviceID);
        ASSERT_NE(def, nullptr);
        EXPECT_TRUE(handler_has_row(def->psDevHandler, c.key, c.pid)) << std::hex << c.pid;
        BACNET_tsMatchRow row;
        int rc = BACNET_iMatchListFindByPropertyId(c.key, c.pid, 0, 0, 0, &row);
        if (c.resource == nullptr) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0) << std::hex << c.pid;
        char name[32];
        BACNET_vMatchRowName(&row, name, sizeof name);
        EXPECT_STREQ(name, c.resource);
        // and back: the resource name of a northbound command finds the same property
        BACNET_tsMatchRow back;
        ASSERT_EQ(BACNET_iMatchListFindByBacnet(c.key, row.u8ObjectType, row.u8ObjectId, row.u16ResourceProperty, &back),
                  0);
        EXPECT_EQ(back.u16DevPropertyId, c.pid);
    }
    // The companion's state word reaches the north under its own family's rows.
    BACNET_tsMatchRow row;
    EXPECT_EQ(BACNET_iMatchListFindByPropertyId(38, 0x0016, 0, 0, 0, &row), 0);
    // Models with rows of their own keep them; the automation switch has only the common rows.
    EXPECT_EQ(BACNET_u32GetBaseModelKey(219), 219u);
    EXPECT_EQ(BACNET_u32GetBaseModelKey(1047), 1047u);
    EXPECT_EQ(BACNET_u32GetBaseModelKey(412), 412u);
    // A model row that names the model it behaves as carries its family: nothing else lists it.
    EXPECT_EQ(ZDEV_u32ModelLikeKey(25), 11u);
    EXPECT_EQ(ZDEV_u32ModelLikeKey(11), 11u);
    EXPECT_EQ(BACNET_u32GetBaseModelKey(25), 11u);
    EXPECT_EQ(ZDEV_u32GetModelKeyById("velk.switch.atm01"), 412u);
    EXPECT_EQ(BACNET_iMatchListFindByPropertyId(412, 0x8001, 0, 0, 0, &row), 0);
    // Every lock family names its properties with the lock rows, so the north can reach them.
    for (uint32_t lock : {70u, 81u, 163u, 379u}) {
        EXPECT_EQ(BACNET_u32GetBaseModelKey(lock), 59u) << lock;
        EXPECT_EQ(BACNET_iMatchListFindByPropertyId(lock, 0x0025, 0, 0, 0, &row), 0) << lock;
    }
}

}  // namespace model_match_test
