// Scene records on a driven clock: the add and remove tables stepped by the 100 ms task (command,
// 500 ms, view, 5 s), the view answers compared with what was stored, the group join after an
// INVALID_FIELD answer, replacement and full tables, and recall execution records (tagging by the
// coordinator's sequence number, device acknowledgements, resends at 5, 8, 11 and 14 s, takeover
// by a newer recall, resources changed by other means), plus the coordinator's scene messages.
#include "group_scene_fixture.h"
#include "last_of.h"
#include "scene/scene_cluster.h"
#include "scene/scene_records.h"

namespace scene_records_test {

namespace {

using gs::g_published;
using gs::g_sent;

const uint8_t k_ext[] = {0x06, 0x00, 0x01, 0x01, 0x08, 0x00, 0x01, 0x80};

class Scene : public gs::Fixture {
protected:
    cJSON *request_ = nullptr;
    void SetUp() override
    {
        gs::Fixture::SetUp();
        ZclScene_vRecordsClear();
        ZclScene_vRecordInit();
        request_ = json(R"({"cmd":"action","object":"snapshot","method":"add","seq":12,
            "params":{"snapshotID":"s1","did":"velk.1","resList":[{"res_name":"4.1.85","value":1},{"res_name":"1.1.85","value":50}]}})");
    }
    void TearDown() override
    {
        cJSON_Delete(request_);
        ZclScene_vRecordsClear();
        gs::Fixture::TearDown();
    }
    // Advances the driven clock by ms and runs the timers' tick, as the event loop would.
    static void pass(uint64_t ms)
    {
        gs::g_now += ms;
        ZTIMER_vTick();
    }
    static std::vector<double> error_codes(const cJSON *m)
    {
        std::vector<double> out;
        const cJSON *e = nullptr;
        cJSON_ArrayForEach(e, get(get(m, "params"), "resList")) out.push_back(num(e, "errorCode"));
        return out;
    }
    // Brings the head add record to the view-sent state with sequence number 7.
    void add_until_view(uint16_t shortId = 0x1111)
    {
        ASSERT_EQ(recordReq_Scene(shortId, 1, 32, 10, request_, k_ext, sizeof k_ext), ZCLSCENE_OK);
        pass(100);
        ASSERT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_SENT);
        recvAddResp_Scene(3, 1, 0, ZCLSCENE_GROUP, 32);
        EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_VIEW_DUE);
        pass(100);
        ASSERT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_VIEW_SENT);
        matchSeq_Scene(7);
    }
};

TEST_F(Scene, AddIsSentViewedAndAnsweredByComparingTheStoredFields)
{
    add_until_view();
    ASSERT_EQ(g_sent.size(), 2u);
    const gs::Sent &add = g_sent[0];
    EXPECT_EQ(add.header.u16ClusterId, ZCL_CLUSTER_SCENES);
    EXPECT_EQ(add.header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_SHORT);
    EXPECT_EQ(add.header.sAddress.u64Value, 0x1111u);
    EXPECT_EQ(add.payload.sScene.u32CmdId, 0u);
    EXPECT_EQ(add.payload.sScene.u16GroupId, 0x0101);
    EXPECT_EQ(add.payload.sScene.u8SceneId, 32);
    EXPECT_EQ(add.payload.sScene.u16TransitionTime, 10);
    EXPECT_EQ(add.ext, std::vector<uint8_t>(k_ext, k_ext + sizeof k_ext));
    EXPECT_EQ(g_sent[1].payload.sScene.u32CmdId, 1u);  // View Scene

    // Answers that do not match the head (sequence, endpoint, scene) change nothing.
    recvViewResp_Scene(8, 1, 0, ZCLSCENE_GROUP, 32, k_ext, sizeof k_ext);
    recvViewResp_Scene(7, 2, 0, ZCLSCENE_GROUP, 32, k_ext, sizeof k_ext);
    recvViewResp_Scene(7, 1, 0, ZCLSCENE_GROUP, 33, k_ext, sizeof k_ext);
    EXPECT_TRUE(g_published.empty());
    recvViewResp_Scene(7, 1, 0, ZCLSCENE_GROUP, 32, k_ext, sizeof k_ext);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "cmd"), "actionResp");
    EXPECT_EQ(num(last(), "seq"), 12);
    EXPECT_EQ(error_codes(last()), (std::vector<double>{0, 0}));
    EXPECT_EQ(ZclScene_uAddCount(), 0u);

    // Fields that differ, a different length or a failed view answer 65535.
    struct {
        uint8_t status;
        std::vector<uint8_t> data;
    } bad[] = {{0, {0x06, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x80}}, {0, {0x06, 0x00, 0x01, 0x01}}, {0x8B, {}}};
    for (auto &b : bad) {
        clear();
        add_until_view();
        recvViewResp_Scene(7, 1, b.status, ZCLSCENE_GROUP, 32, b.data.data(), b.data.size());
        ASSERT_EQ(g_published.size(), 1u);
        EXPECT_EQ(error_codes(last()), (std::vector<double>{65535, 65535}));
    }
}

// A view answer that comes before the view was sent answers nothing, whatever else it matches.
TEST_F(Scene, ViewAnswerBeforeTheViewIsIgnored)
{
    ASSERT_EQ(recordReq_Scene(0x1111, 1, 32, 10, request_, k_ext, sizeof k_ext), ZCLSCENE_OK);
    pass(100);
    ASSERT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_SENT);
    recvViewResp_Scene(0, 1, 0, ZCLSCENE_GROUP, 32, k_ext, sizeof k_ext);
    EXPECT_TRUE(g_published.empty());
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_SENT);
}

TEST_F(Scene, InvalidFieldJoinsTheSceneGroupAndSendsTheAddAgain)
{
    ASSERT_EQ(recordReq_Scene(0x2222, 3, 40, 0, request_, k_ext, sizeof k_ext), ZCLSCENE_OK);
    pass(100);
    recvAddResp_Scene(1, 3, 0x85, ZCLSCENE_GROUP, 40);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].header.u16ClusterId, ZCL_CLUSTER_GROUPS);
    EXPECT_EQ(g_sent[1].payload.sGroup.u32CmdId, 0u);
    EXPECT_EQ(g_sent[1].payload.sGroup.u16GroupId, 0x0101);
    EXPECT_EQ(g_sent[1].header.sAddress.u64Value, 0x2222u);
    EXPECT_EQ(g_sent[1].header.u8DstEndpoint, 3);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_DUE);
    pass(100);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[2].payload.sScene.u32CmdId, 0u);  // the add again
}

TEST_F(Scene, StepsWaitTheirTimesAndASilentDeviceTimesOutUnanswered)
{
    ASSERT_EQ(recordReq_Scene(0x1111, 1, 32, 0, request_, k_ext, sizeof k_ext), ZCLSCENE_OK);
    pass(100);
    pass(500);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_SENT);  // exactly 500 ms: still waiting
    pass(100);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_VIEW_DUE);
    pass(100);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_VIEW_SENT);
    pass(5000);
    EXPECT_EQ(ZclScene_uAddCount(), 1u);
    pass(100);
    EXPECT_EQ(ZclScene_uAddCount(), 0u);
    EXPECT_TRUE(g_published.empty());
}

TEST_F(Scene, ARepeatedRequestReplacesTheQueuedOneAndAFullTableDrops)
{
    ASSERT_EQ(recordReq_Scene(0x1111, 1, 32, 0, request_, k_ext, sizeof k_ext), ZCLSCENE_OK);
    ASSERT_EQ(recordReq_Scene(0x1111, 1, 32, 0, request_, k_ext, 4), ZCLSCENE_OK);
    EXPECT_EQ(ZclScene_uAddCount(), 1u);
    for (int i = 1; i < ZCLSCENE_TABLE_MAX; i++) {
        ASSERT_EQ(recordReq_Scene((uint16_t)(0x3000 + i), 1, 32, 0, request_, nullptr, 0), ZCLSCENE_OK);
    }
    EXPECT_EQ(recordReq_Scene(0x4000, 1, 32, 0, request_, nullptr, 0), ZCLSCENE_FULL);
    EXPECT_EQ(recordReq_Scene(0x3001, 1, 32, 0, request_, nullptr, 0), ZCLSCENE_OK);  // replacement fits
    EXPECT_EQ(recordReq_Scene(0x4000, 1, 32, 0, request_, k_ext, ZCLSCENE_EXT_MAX + 1), ZCLSCENE_REFUSED);
    // The replaced record's shorter fields are the ones sent and compared.
    pass(100);
    EXPECT_EQ(ostrel_test::LastOf(g_sent).ext.size(), 4u);
}

TEST_F(Scene, RemoveWaitsForTheAddsAndNotFoundMeansRemoved)
{
    ASSERT_EQ(addRemoveRecord_Scene(0x1111, 1, 32, request_), ZCLSCENE_OK);
    ASSERT_EQ(recordReq_Scene(0x2222, 1, 33, 0, request_, nullptr, 0), ZCLSCENE_OK);
    pass(100);
    EXPECT_EQ(ZclScene_iRemoveHeadState(), ZCLSCENE_STATE_CMD_DUE);  // the add table goes first
    ZclScene_vRecordsClear();
    g_sent.clear();

    for (uint8_t status : {uint8_t(0x8B), uint8_t(0x00)}) {
        clear();
        ASSERT_EQ(addRemoveRecord_Scene(0x1111, 1, 32, request_), ZCLSCENE_OK);
        pass(100);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].payload.sScene.u32CmdId, 2u);  // Remove Scene
        recvRemoveResp_Scene(4, 1, 0, ZCLSCENE_GROUP, 32);
        pass(100);
        EXPECT_EQ(ZclScene_iRemoveHeadState(), ZCLSCENE_STATE_VIEW_SENT);
        matchSeq_Scene(9);
        recvViewResp_Scene(9, 1, status, ZCLSCENE_GROUP, 32, nullptr, 0);
        ASSERT_EQ(g_published.size(), 1u);
        EXPECT_EQ(error_codes(last()), (std::vector<double>(2, status == 0x8B ? 0 : 65535)));
        EXPECT_EQ(ZclScene_uRemoveCount(), 0u);
    }
}

TEST_F(Scene, RecallIsTaggedAcknowledgedResentAndDroppedAfter15s)
{
    device("velk.1", 0x1111);
    device("velk.2", 0x2222);
    cJSON *devs = json(R"([{"did":"velk.1","resList":[{"res_name":"4.1.85","value":1}]},
                           {"did":"velk.2","resList":[{"res_name":"4.1.85","value":1}]},
                           {"did":"velk.9","resList":[{"res_name":"4.1.85","value":1}]}])");
    ASSERT_EQ(addExecRecord_Scene("s1", 32, 5, devs), 1);
    cJSON_Delete(devs);
    EXPECT_EQ(findMapping_Scene(0), std::string("s1"));  // untagged
    matchTokenSeq_Scene(0x44);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_GROUP);
    EXPECT_EQ(g_sent[0].header.sAddress.u64Value, 0x0101u);
    EXPECT_EQ(g_sent[0].payload.sScene.u32CmdId, 5u);
    EXPECT_EQ(g_sent[0].payload.sScene.u8Tag, 0x44);
    EXPECT_EQ(findMapping_Scene(0x44), std::string("s1"));

    // A device's default response to the recall reports its resources for the snapshot.
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = 0x1111;
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_SCENES, 0x05, 0, 0, nullptr, 0x44, ZCL_FRAME_KIND_DEFAULT_RSP);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "devReport");
    const cJSON *p = get(last(), "params");
    EXPECT_EQ(str(p, "snapshotID"), "s1");
    EXPECT_EQ(str(get(p, "payload"), "did"), "velk.1");
    EXPECT_EQ(str(get(p, "payload"), "dev_src"), "18");
    EXPECT_EQ(gs::text(get(get(p, "payload"), "params")), R"([{"res_name":"4.1.85","value":1}])");
    // A report of the second device's effect removes it too.
    removeExecDevice_Scene("velk.2", "s1", 0x44);

    // Resent at 5, 8, 11 and 14 s to the devices still listed and known; dropped after 15 s.
    g_sent.clear();
    for (int t = 100; t <= 15100; t += 100) pass(100);
    // velk.9 is not in the registry and the others have reported: nothing to send.
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(ZclScene_uExecCount(), 0u);
}

// A group On/Off command that happens to carry the recall's sequence number does not take over a
// device's default response to the recall: the acknowledgement still reports.
TEST_F(Scene, RecallAcknowledgementIsNotTakenByAGroupCommandWithTheSameSeq)
{
    device("velk.1", 0x1111);
    cJSON *devs = json(R"([{"did":"velk.1","resList":[{"res_name":"4.1.85","value":1}]}])");
    ASSERT_EQ(addExecRecord_Scene("s1", 32, 5, devs), 1);
    cJSON_Delete(devs);
    matchTokenSeq_Scene(0x44);

    ZCL_tsZclHeader h = {};
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0006;
    h.sAddress = {ZCL_ADDR_MODE_GROUP, 0x0202};
    ZCL_tuClusterPayload off = {};
    ASSERT_EQ(ZCL_iInsertSendClusterCmd(&h, &off), 0);
    ZWLH_iInsertZclClusterSeq(0x0202, 0x0006, 0x44);
    ASSERT_NE(ZWLH_psGetPacketListHead(), nullptr);
    ASSERT_EQ(ZWLH_psRecordHeader(ZWLH_psGetPacketListHead())->u8Seq, 0x44);

    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, 0x1111};
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_SCENES, ZCLSCENE_CMD_RECALL, 0, 0, nullptr, 0x44,
                                ZCL_FRAME_KIND_DEFAULT_RSP);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "devReport");
    EXPECT_EQ(str(get(get(last(), "params"), "payload"), "did"), "velk.1");
}

TEST_F(Scene, ResendsGoToUnreportedDevicesAtTheirTimes)
{
    device("velk.1", 0x1111);
    cJSON *devs = json(R"([{"did":"velk.1","resList":[{"res_name":"4.1.85"}]}])");
    ASSERT_EQ(addExecRecord_Scene("s1", 32, 5, devs), 1);
    cJSON_Delete(devs);
    matchTokenSeq_Scene(0x10);
    g_sent.clear();
    std::vector<int> at;
    for (int t = 100; t <= 15100; t += 100) {
        size_t before = g_sent.size();
        pass(100);
        if (g_sent.size() > before) at.push_back(t);
    }
    EXPECT_EQ(at, (std::vector<int>{5100, 8100, 11100, 14100}));
    ASSERT_FALSE(g_sent.empty());
    EXPECT_EQ(g_sent[0].header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_SHORT);
    EXPECT_EQ(g_sent[0].header.u8DstEndpoint, 0xFF);
    EXPECT_EQ(g_sent[0].payload.sScene.u8Tag, 0x10);
    EXPECT_EQ(ZclScene_uExecCount(), 0u);
}

TEST_F(Scene, ANewerRecallTakesOverOverlappingResourcesAndOtherChangesAreIgnored)
{
    cJSON *older = json(R"([{"did":"velk.1","resList":[{"res_name":"4.1.85"},{"res_name":"1.1.85"}]},
                            {"did":"velk.2","resList":[{"res_name":"4.1.85"}]}])");
    cJSON *newer = json(R"([{"did":"velk.2","resList":[{"res_name":"4.1.85"}]},
                            {"did":"velk.1","resList":[{"res_name":"1.1.85"}]}])");
    ASSERT_EQ(addExecRecord_Scene("old", 32, 0, older), 1);
    ASSERT_EQ(addExecRecord_Scene("new", 33, 0, newer), 1);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "ignoreResend");
    EXPECT_EQ(str(get(last(), "params"), "snapshotID"), "old");
    EXPECT_EQ(gs::text(get(get(last(), "params"), "actionList")),
              R"([{"did":"velk.1","resList":[{"res_name":"1.1.85"}]},{"did":"velk.2","resList":[{"res_name":"4.1.85"}]}])");
    EXPECT_EQ(ZclScene_uExecCount(), 2u);  // "old" keeps velk.1's 4.1.85

    // The same list once more: "new" is emptied and removed, "old" is untouched.
    clear();
    ASSERT_EQ(addExecRecord_Scene("newest", 34, 0, newer), 1);
    EXPECT_EQ(g_published.size(), 1u);
    EXPECT_EQ(ZclScene_uExecCount(), 2u);

    // velk.1 reports 4.1.85 changed by other means: "old" answers it, the entry stays listed.
    clear();
    cJSON *items = json(R"([{"res_name":"4.1.85","value":0}])");
    checkBacnetIgnore_Scene("velk.1", items);
    checkBacnetIgnore_Scene(nullptr, items);
    cJSON_Delete(items);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(get(last(), "params"), "snapshotID"), "old");
    EXPECT_EQ(ZclScene_uExecCount(), 2u);
    cJSON_Delete(older);
    cJSON_Delete(newer);

    // A full execution table refuses a new recall.
    ZclScene_vRecordsClear();
    cJSON *empty = json("[]");
    for (int i = 0; i < ZCLSCENE_EXEC_MAX; i++) ASSERT_EQ(addExecRecord_Scene("x", 32, 0, empty), 1);
    EXPECT_EQ(addExecRecord_Scene("y", 32, 0, empty), 0);
    cJSON_Delete(empty);
}

TEST_F(Scene, CoordinatorSceneMessagesReachTheRecordsAndShortOnesAreDropped)
{
    add_until_view();
    g_sent.clear();
    // view: sequence, endpoint, cluster (2), status, 2 bytes, scene id at 7, data from 15
    std::vector<uint8_t> view = {0x07, 0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 32, 0, 0, 0, 0, 0, 0, 0};
    view.insert(view.end(), k_ext, k_ext + sizeof k_ext);
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A0, view.data(), 8), 1);  // no scene data: not what was stored
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(error_codes(last()), (std::vector<double>{65535, 65535}));

    clear();
    add_until_view();
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A0, view.data(), 7), 1);  // no scene id: dropped
    EXPECT_TRUE(g_published.empty());
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A0, view.data(), view.size()), 1);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(error_codes(last()), (std::vector<double>{0, 0}));

    // add response: sequence, endpoint, cluster (2), status, group (2), 16-bit field with the scene id
    ASSERT_EQ(recordReq_Scene(0x1111, 1, 32, 0, request_, nullptr, 0), ZCLSCENE_OK);
    pass(100);
    const uint8_t add[] = {0x03, 0x01, 0x00, 0x05, 0x00, 0x01, 0x01, 0x00, 32};
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A1, add, sizeof add - 1), 1);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_CMD_SENT);
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A1, add, sizeof add), 1);
    EXPECT_EQ(ZclScene_iAddHeadState(), ZCLSCENE_STATE_VIEW_DUE);
    EXPECT_EQ(ZclScene_iNxpMessage(0x80A3, add, sizeof add), 0);
}

}  // namespace

}  // namespace scene_records_test
