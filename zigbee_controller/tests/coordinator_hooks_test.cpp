// The coordinator's common-property hooks: the chip temperature read answered under the read's id,
// the reset write, the auto-test text, and the hooks surviving a whole-table set by another module.
#include <gtest/gtest.h>

#include "coordinator/coordinator_hooks.h"
#include "coordinator_fixture.h"
#include "handlers/handlers.h"

namespace coordinator_hooks_test {

using namespace coor_test;

namespace {

int g_sleeps;

class CoordinatorHooks : public CoordinatorTest {
protected:
    void SetUp() override
    {
        CoordinatorTest::SetUp();
        g_sleeps = 0;
        GPIO_vSetSleeper([](uint32_t) { g_sleeps++; });
        ZSDEV_vSetCommonHooks(nullptr);
        ZCDEV_vCommonHooksInstall();
    }
    void TearDown() override
    {
        ZSDEV_vSetCoordinatorHooks(nullptr, nullptr, nullptr);
        ZSDEV_vSetCommonHooks(nullptr);
        CoordinatorTest::TearDown();
    }
    int read(uint16_t pid, uint32_t packet)
    {
        ZAPI_tsPropertyItem *i = nullptr;
        EXPECT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, 0, 0, pid, nullptr), 0);
        i->u32PacketId = packet;
        int rc = ZSDEV_iDevCommonPropertyRead(ZCDEV_psGetCoordinator(), i);
        ZAPI_vPropertyItemFree(i);
        return rc;
    }
    int write_number(uint16_t pid, double v)
    {
        ZAPI_tsPropertyItem *i = nullptr;
        EXPECT_EQ(ZAPI_iPropertyItemCreat(&i, 0, 0, 0, 0, pid, nullptr), 0);
        i->u8ValueClass = ZAPI_VALUE_DOUBLE;
        i->uValue.dValue = v;
        int rc = ZSDEV_iDevCommonPropertyWrite(ZCDEV_psGetCoordinator(), i);
        ZAPI_vPropertyItemFree(i);
        return rc;
    }
};

}  // namespace

// A read of the chip temperature asks the chip; its answer goes north as the read's answer, under
// the read's id, once.
TEST_F(CoordinatorHooks, TemperatureReadAnsweredUnderItsId)
{
    ZCDEV_iSetCoordintorMacAddr(0x00124B0001020304ull);
    sent();
    EXPECT_EQ(read(ZCDEV_PPTID_CHIP_TEMPERATURE, 4242), 0);
    ASSERT_EQ(sent_of(0x9F0A).size(), 1u);
    g_north.clear();
    deliver(0x9F8A, {41});
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(g_north[0].find("\"id\":4242"), std::string::npos) << g_north[0];
    EXPECT_NE(g_north[0].find("8.0.2006"), std::string::npos) << g_north[0];
    EXPECT_NE(g_north[0].find("41"), std::string::npos) << g_north[0];
    // A second answer with no read waiting is not given the old id.
    g_north.clear();
    deliver(0x9F8A, {42});
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_EQ(g_north[0].find("\"id\":4242"), std::string::npos) << g_north[0];
}

TEST_F(CoordinatorHooks, NegativeTemperatureDropped)
{
    ZCDEV_iCoorTemperatureRead(7);
    g_north.clear();
    EXPECT_EQ(ZCDEV_iCoorTemperatureAnswer(-3), -1);
    EXPECT_TRUE(g_north.empty());
    // The read still waits for a valid answer.
    EXPECT_EQ(ZCDEV_iCoorTemperatureAnswer(30), 0);
    ASSERT_EQ(g_north.size(), 1u);
    EXPECT_NE(g_north[0].find("\"id\":7"), std::string::npos) << g_north[0];
}

// The reset write: value 1 pulses the coordinator's reset line, other values do nothing.
TEST_F(CoordinatorHooks, ResetWriteOnlyForOne)
{
    write_number(0x8023, 2);
    EXPECT_EQ(g_sleeps, 0);
    write_number(0x8023, 1);
    EXPECT_GT(g_sleeps, 0);
}

// Another module setting the whole hook table (the firmware upgrade's start does) keeps the
// coordinator's hooks, before or after the install.
TEST_F(CoordinatorHooks, WholeTableSetKeepsCoordinatorHooks)
{
    ZSDEV_tsCommonHooks other = {};
    other.pfnOtaPolicy = [](uint8_t) { return 0; };
    ZSDEV_vSetCommonHooks(&other);
    sent();
    read(ZCDEV_PPTID_CHIP_TEMPERATURE, 1);
    EXPECT_EQ(sent_of(0x9F0A).size(), 1u);
    write_number(0x8023, 1);
    EXPECT_GT(g_sleeps, 0);
}

TEST_F(CoordinatorHooks, AutoTestOnlyOnNxp)
{
    const char *kJson = "{\"type\":1,\"sid\":\"velk.1\",\"message\":\"01 02\"}";
    EXPECT_EQ(ZCDEV_iCoorAutoTest(kJson), 0);
    EXPECT_EQ(ZCDEV_iCoorAutoTest("not json"), -1);
    ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_EFR32MG;
    EXPECT_EQ(ZCDEV_iCoorAutoTest(kJson), -1);
}

}  // namespace coordinator_hooks_test
