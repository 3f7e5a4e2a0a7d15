// Periodic tasks of the coordinator: the neighbour-table collection and its records, the daily
// task at 03:00 local time, the NXP health check, and the start-up reports.
#include "coordinator_fixture.h"
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "last_of.h"
#include "tool/utility.h"

namespace coordinator_tasks_test {

using namespace coor_test;

namespace {

class Tasks : public CoordinatorTest {
protected:
    // The hex values of the neighbour reports published so far.
    std::vector<std::string> neighbour_records() const
    {
        std::vector<std::string> out;
        for (const std::string &m : g_north) {
            cJSON *doc = cJSON_Parse(m.c_str());
            const cJSON *params = cJSON_GetObjectItemCaseSensitive(doc, "params");
            const cJSON *e = nullptr;
            cJSON_ArrayForEach(e, params)
            {
                const cJSON *name = cJSON_GetObjectItemCaseSensitive(e, "res_name");
                const cJSON *value = cJSON_GetObjectItemCaseSensitive(e, "value");
                if (cJSON_IsString(name) && strcmp(name->valuestring, "8.0.2244") == 0 && cJSON_IsString(value)) {
                    out.push_back(value->valuestring);
                }
            }
            cJSON_Delete(doc);
        }
        return out;
    }
};

// The coordinator's answer to an LQI query: two unused bytes, short id (LE), total, count, start.
Bytes lqi_answer(uint16_t shortId, uint8_t total, uint8_t start, uint8_t count)
{
    Bytes b = {0, 0, (uint8_t)shortId, (uint8_t)(shortId >> 8), total, count, start};
    for (uint8_t i = 0; i < count; i++) {
        uint8_t n = (uint8_t)(start + i);
        b.push_back(0x10);
        b.push_back(n);                   // short id as received
        b.insert(b.end(), 8, 0xE0);       // extended PAN id
        b.insert(b.end(), 8, n);          // IEEE address
        b.insert(b.end(), {0x01, 0x02, n});  // relationship, depth, LQI
    }
    return b;
}

TEST_F(Tasks, CoordinatorTableInThreePartsIsReportedOnce)
{
    ZCDEV_vRouteUpdateTask(1);
    std::vector<Msg> q = sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ);
    ASSERT_EQ(q.size(), 1u);
    deliver(0x9F8C, lqi_answer(0x0000, 12, 0, 5));
    // asked again from 5
    EXPECT_EQ(ostrel_test::LastOf(ostrel_test::LastOf(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ)).payload), 5);
    // A part from the wrong index is dropped.
    deliver(0x9F8C, lqi_answer(0x0000, 12, 7, 5));
    deliver(0x9F8C, lqi_answer(0x0000, 12, 5, 5));
    deliver(0x9F8C, lqi_answer(0x0000, 12, 10, 2));
    std::vector<std::string> r = neighbour_records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 340u);  // (10 + 12 x 13 + 4) bytes
    EXPECT_EQ(r[0].substr(0, 4), "010c");
    EXPECT_EQ(r[0].substr(4, 16), "e0e0e0e0e0e0e0e0");
    Bytes raw(170);
    for (size_t i = 0; i < 170; i++) raw[i] = (uint8_t)std::stoi(r[0].substr(2 * i, 2), nullptr, 16);
    EXPECT_EQ(UTLT_u32ReadBigEndian(&raw[166]), crc32_compute(0, raw.data(), 166));
    EXPECT_EQ(raw[10 + 13 * 11 + 1], 11);  // the last neighbour's short id as received
    // Counts beyond what the answer carries are dropped.
    ZCDEV_vRouteUpdateTask(1);
    Bytes cut = lqi_answer(0x0000, 3, 0, 3);
    cut.resize(cut.size() - 5);
    EXPECT_EQ(ZCDEV_ibackup_router_nt_to_cloud(cut.data(), cut.size()), -1);
}

TEST_F(Tasks, SilentRouterTimesOutAndTheNextIsAsked)
{
    addDevice(0x00124B0000000001ull, 0x1111, true);
    addDevice(0x00124B0000000002ull, 0x2222, false);  // an end device is never asked
    addDevice(0x00124B0000000003ull, 0x3333, true);
    ZCDEV_vRouteUpdateTask(1);
    EXPECT_EQ(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).size(), 1u);  // the coordinator
    deliver(0x9F8C, lqi_answer(0x0000, 0, 0, 0));
    EXPECT_EQ(neighbour_records().size(), 1u);
    advance(ZCDEV_ROUTE_NEXT_MS);
    std::vector<Msg> q = sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_GE(q[0].payload.size(), 2u);
    EXPECT_EQ(UTLT_u16ReadBigEndian(&q[0].payload[0]), 0x1111);
    advance(ZCDEV_ROUTE_WAIT_MS + ZCDEV_ROUTE_POLL_MS);
    q = sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_GE(q[0].payload.size(), 2u);
    EXPECT_EQ(UTLT_u16ReadBigEndian(&q[0].payload[0]), 0x3333);
    EXPECT_EQ(ZDEV_psDeviceFindByShortId(0x1111)->u8RouteUpdateState, 3);
}

// A router's unanswered neighbour query is abandoned 30 s after it was sent, not before.
TEST_F(Tasks, SilentRouterIsAbandonedAfterExactly30s)
{
    addDevice(0x00124B0000000001ull, 0x1111, true);
    addDevice(0x00124B0000000003ull, 0x3333, true);
    ZCDEV_vRouteUpdateTask(1);
    EXPECT_EQ(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).size(), 1u);  // the coordinator
    deliver(0x9F8C, lqi_answer(0x0000, 0, 0, 0));
    advance(ZCDEV_ROUTE_NEXT_MS);
    ASSERT_EQ(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).size(), 1u);  // 0x1111 asked
    advance(29999);
    EXPECT_TRUE(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).empty());
    EXPECT_EQ(ZDEV_psDeviceFindByShortId(0x1111)->u8RouteUpdateState, 1);
    advance(1);
    std::vector<Msg> q = sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ);
    ASSERT_EQ(q.size(), 1u);
    ASSERT_GE(q[0].payload.size(), 2u);
    EXPECT_EQ(UTLT_u16ReadBigEndian(&q[0].payload[0]), 0x3333);
    EXPECT_EQ(ZDEV_psDeviceFindByShortId(0x1111)->u8RouteUpdateState, 3);
}

TEST_F(Tasks, RouterReportIsCutToWhatItCarriesAndWhatTheRecordHolds)
{
    addDevice(0x00124B00000000AAull, 0x00AA, true);
    uint8_t out[10 + 13 * 18 + 4];
    struct {
        const char *what;
        uint8_t total, start, count;
        size_t carried;
        uint8_t expected;
    } cases[] = {
        {"whole", 3, 0, 3, 3, 3},
        {"beyond total - start", 5, 3, 4, 4, 2},
        {"fewer entries carried", 4, 0, 4, 2, 2},
        {"more than 18", 30, 0, 30, 30, 18},
    };
    for (const auto &c : cases) {
        Bytes rep = {c.total, c.start, c.count};
        for (size_t i = 0; i < c.carried; i++) {
            rep.insert(rep.end(), {(uint8_t)(i == 0 ? 0xAA : i), 0x00, 0x21, 0x43});
        }
        size_t n = ZCDEV_szRouterNeighbourRecord(0x1122334455667788ull, rep.data(), rep.size(), out, sizeof(out));
        ASSERT_EQ(n, 10u + 13u * c.expected + 4u) << c.what;
        EXPECT_EQ(out[1], c.expected) << c.what;
        EXPECT_EQ(UTLT_u32ReadBigEndian(out + n - 4), crc32_compute(0, out, n - 4)) << c.what;
    }
    Bytes rep = {1, 0, 1, 0xAA, 0x00, 0x21, 0x43};
    size_t n = ZCDEV_szRouterNeighbourRecord(0x1122334455667788ull, rep.data(), rep.size(), out, sizeof(out));
    ASSERT_EQ(n, 27u);
    EXPECT_EQ(UTLT_u64ReadBigEndian(out + 2), 0x1122334455667788ull);
    EXPECT_EQ(UTLT_u16ReadBigEndian(out + 10), 0x00AA);
    EXPECT_EQ(UTLT_u64ReadBigEndian(out + 12), 0x00124B00000000AAull);  // looked up in the registry
    EXPECT_EQ(out[20], 1);
    EXPECT_EQ(out[21], 0x43);
    EXPECT_EQ(out[22], 0x21);
    EXPECT_EQ(ZCDEV_Router_Neighbor_to_cloud(0, 1, 0x00AA, nullptr, 0), -1);
}

TEST_F(Tasks, DailyTaskActsOnlyAtThreeLocalTime)
{
    ZCDEV_vPeriodicStart();
    g_local = 10 * 3600 + 10 * 60;  // 10:10
    advance(ZCDEV_DAILY_PERIOD_MS);
    advance(ZCDEV_DAILY_NWK_CHECK_MS);
    EXPECT_TRUE(sent_of(ZNXP_MSG_NETWORK_BACKUP).empty());
    g_local = 3 * 3600 + 10 * 60;  // 03:10
    sent();
    advance(ZCDEV_DAILY_PERIOD_MS);
    advance(ZCDEV_DAILY_NWK_CHECK_MS);
    EXPECT_EQ(sent_of(ZNXP_MSG_NETWORK_BACKUP).size(), 1u);
    g_local = 4 * 3600;  // the next run is out of the hour; the collection follows 30 minutes later
    advance(ZCDEV_ROUTE_FIRST_MS - ZCDEV_DAILY_NWK_CHECK_MS);
    EXPECT_EQ(sent_of(ZNXP_MSG_DEVICE_VENDOR_REQ).size(), 1u);
}

TEST_F(Tasks, HealthCheckResetsAndEndsAfterSixUnansweredChecks)
{
    for (int i = 0; i < 6; i++) {
        ZCDEV_iCheckCoorNwkInfo();
        EXPECT_EQ(sent_of(ZNXP_MSG_GET_NWK_PARAMS).size(), 1u) << i;
        ZCDEV_iCheckCoorNwkInfo();  // within the minute: nothing
        EXPECT_TRUE(sent().empty());
        advance(ZCDEV_HEALTH_SPACING_MS);
    }
    EXPECT_EQ(g_exits, 0);
    ZCDEV_iCheckCoorNwkInfo();
    EXPECT_EQ(g_exits, 1);
    EXPECT_NE(read("checkNet.log").find("check zigbee network failed"), std::string::npos);
    // An answer sets the count back.
    advance(ZCDEV_HEALTH_SPACING_MS);
    ZCDEV_iCheckCoorNwkInfo();
    EXPECT_EQ(ZCDEV_u8GetNwkCheckCount(), 1);
    deliver(ZNXP_MSG_NWK_PARAMS, {0x1A, 0x62, 15, 0, 0, 0x15, 0x8D, 0, 1, 2, 3, 4});
    EXPECT_EQ(ZCDEV_u8GetNwkCheckCount(), 0);
}

// Unanswered checks count only when a minute apart: one at 59.999 s after the last is not made.
TEST_F(Tasks, HealthChecksAreAtLeastAMinuteApart)
{
    ZCDEV_iCheckCoorNwkInfo();
    EXPECT_EQ(sent_of(ZNXP_MSG_GET_NWK_PARAMS).size(), 1u);
    advance(59999);
    ZCDEV_iCheckCoorNwkInfo();
    EXPECT_TRUE(sent_of(ZNXP_MSG_GET_NWK_PARAMS).empty());
    EXPECT_EQ(ZCDEV_u8GetNwkCheckCount(), 1);
    advance(1);
    ZCDEV_iCheckCoorNwkInfo();
    EXPECT_EQ(sent_of(ZNXP_MSG_GET_NWK_PARAMS).size(), 1u);
    EXPECT_EQ(ZCDEV_u8GetNwkCheckCount(), 2);
}

TEST_F(Tasks, HealthCheckTimerKeepsItsCadenceAndSkipsTheTicksBetween)
{
    // Driven by its own timer: the first check 5 s after the start, then one a minute, each on a
    // 5 s tick; between checks the timer is not armed for the ticks that could do nothing.
    ZCDEV_iSetCoordintorMacAddr(0x00158D0001020304ull);  // no start-up report retried meanwhile
    ZCDEV_vPeriodicStart();
    const uint64_t start = g_mono;
    std::vector<uint64_t> checks;
    for (int tick = 0; tick < 40; tick++) {
        advance(ZCDEV_HEALTH_PERIOD_MS);
        if (!sent_of(ZNXP_MSG_GET_NWK_PARAMS).empty()) checks.push_back(g_mono - start);
        if (tick == 1) {
            EXPECT_GE(ZTIMER_u64NextDue(), start + 60000);
        }
    }
    EXPECT_EQ(checks, (std::vector<uint64_t>{5000, 65000, 125000, 185000}));
}

TEST_F(Tasks, DelayedJoinReplaysTheStoredJoin)
{
    EXPECT_EQ(ZCDEV_DevFsatJoin("{\"fwVer\":\"12\",\"mac\":\"0x00124b0000000009\",\"shortAddr\":4660}"), -1);
    EXPECT_EQ(ZCDEV_DevFsatJoin("not json"), -1);
    EXPECT_EQ(ZNWKS_psJoinDeviceFindByAddr({ZCL_ADDR_MODE_SHORT, 0x1234}), nullptr);
    ZCDEV_vDelayCfgJoining(ZCDEV_DELAY_JOIN_MS, "{\"fwVer\":\"1.0_23\",\"model\":\"velk.kind\","
                                                "\"mac\":\"0x00124b0000000009\",\"shortAddr\":4660,\"devType\":142}");
    advance(ZCDEV_DELAY_JOIN_MS - 500);
    EXPECT_EQ(ZNWKS_psJoinDeviceFindByAddr({ZCL_ADDR_MODE_SHORT, 0x1234}), nullptr);
    advance(500);
    // The join procedure took it up (and may already have registered it).
    ZNWKS_tsJoinInfo *j = ZNWKS_psJoinDeviceFindByAddr({ZCL_ADDR_MODE_SHORT, 0x1234});
    EXPECT_TRUE((j && j->u64IEEEAddr == 0x00124b0000000009ull) || ZDEV_psDeviceFindByMac(0x00124b0000000009ull))
        << read("device.info");
    ZNWKS_vJoinListClear();
}

// Every 180th run of the devices' offline check (30 minutes) sends the coordinator the local time.
TEST_F(Tasks, OfflineCheckSendsTheLocalTimeEvery180thRun)
{
    ZDEV_vDeviceStatusTasksStop();  // the run count starts again from 0
    sent();
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 179; i++) ZDEV_vDeviceOfflineCheckTask();
        EXPECT_TRUE(sent_of(0x9F06).empty()) << round;
        ZDEV_vDeviceOfflineCheckTask();
        EXPECT_EQ(sent_of(0x9F06).size(), 1u) << round;
    }
}

TEST_F(Tasks, StartUpReports)
{
    ZCDEV_vPeriodicStart();
    advance(ZCDEV_CLOUD_LINK_REPORT_MS);
    EXPECT_EQ(north_count("\"8.0.2155\""), 1);
    EXPECT_EQ(north_count("\"8.0.2095\""), 0);  // no MAC yet: tried again
    ZCDEV_iSetCoordintorMacAddr(0x00158D0001020304ull);
    advance(ZCDEV_CLOUD_LINK_REPORT_MS);
    EXPECT_EQ(north_count("\"8.0.2095\""), 1);
    ZCDEV_vDelayReportNwkInfo(ZCDEV_NWK_REPORT_DELAY_MS);
    ZCDEV_vDelayReportNwkInfo(ZCDEV_NWK_REPORT_DELAY_MS);  // restarted, not doubled
    advance(ZCDEV_NWK_REPORT_DELAY_MS);
    EXPECT_EQ(north_count("\"8.0.2157\""), 1);
}

}  // namespace

}  // namespace coordinator_tasks_test
