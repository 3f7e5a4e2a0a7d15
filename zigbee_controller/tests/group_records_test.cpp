// Group records: pending add/view/remove requests answered by the devices' Groups responses (from
// the ZCL core and from the coordinator's own messages), the group action's group-addressed
// commands, execution records matched by acknowledgements and reports (with the resource
// equivalences), ignore replies and the 10 s ageing on a driven clock.
#include "group/group_cluster.h"
#include "group/group_records.h"
#include "group_scene_fixture.h"

namespace group_records_test {

namespace {

using gs::g_published;
using gs::g_sent;

class Group : public gs::Fixture {
protected:
    void SetUp() override
    {
        gs::Fixture::SetUp();
        ZclGroup_vRecordsClear();
        ZclGroup_vRecordInit();
    }
    void TearDown() override
    {
        ZclGroup_vRecordsClear();
        gs::Fixture::TearDown();
    }
    static void execute(const char *pcParams, uint32_t u32Packet)
    {
        cJSON *p = json(pcParams);
        execute_group(p, u32Packet);
        cJSON_Delete(p);
    }
};

TEST_F(Group, OneResponseAnswersEveryRequestOfTheDeviceEndpoint)
{
    device("velk.10", 0x1010);
    EXPECT_EQ(recordAddReq_Group("velk.10", "4.1.85", 0x1010, 1, 5, 77), ZCLGROUP_OK);
    EXPECT_EQ(recordAddReq_Group("velk.10", "1.1.85", 0x1010, 1, 5, 77), ZCLGROUP_OK);
    EXPECT_EQ(recordAddReq_Group("velk.10", "4.1.85", 0x1010, 2, 5, 78), ZCLGROUP_OK);

    // Another endpoint of the device, or another device, answers nothing.
    EXPECT_EQ(recvAddResp_Group(5, 1, 3, 0x1010, 0), 0);
    EXPECT_EQ(recvAddResp_Group(5, 1, 1, 0x2020, 0), 0);
    EXPECT_TRUE(g_published.empty());

    // A Groups response through the ZCL core's cluster table (Add Group response, status 0x8A).
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = 0x1010;
    const uint8_t rsp[] = {0x8A, 0x05, 0x00};
    ZCL_vReportClusterCmdHandle(a, 1, ZCL_CLUSTER_GROUPS, 0x00, 0, sizeof rsp, rsp, 9, ZCL_FRAME_KIND_CLUSTER_CMD);
    ASSERT_EQ(g_published.size(), 1u);
    const cJSON *m = last();
    EXPECT_EQ(str(m, "cmd"), "actionResp");
    EXPECT_EQ(str(m, "object"), "group");
    EXPECT_EQ(str(m, "method"), "add");
    EXPECT_EQ(num(m, "seq"), 77);
    const cJSON *p = get(m, "params");
    EXPECT_EQ(num(p, "groupid"), 5);
    EXPECT_EQ(str(p, "did"), "velk.10");
    EXPECT_EQ(gs::text(get(p, "actionList")), R"({"4.1.85":138,"1.1.85":138})");
    EXPECT_EQ(ZclGroup_uRequestCount(ZCLGROUP_LIST_ADD), 1u);  // endpoint 2 still waits

    // A response of a device the registry does not know is dropped.
    a.u64Value = 0x3030;
    ZCL_vReportClusterCmdHandle(a, 2, ZCL_CLUSTER_GROUPS, 0x00, 0, sizeof rsp, rsp, 10, ZCL_FRAME_KIND_CLUSTER_CMD);
    EXPECT_EQ(g_published.size(), 1u);
}

TEST_F(Group, CoordinatorMessagesAnswerViewAndRemoveAndShortOnesAreDropped)
{
    recordViewReq_Group("velk.10", "4.1.85", 0x1010, 1, 0x0102, 5);
    recordRemoveReq_Group("velk.10", "4.1.85", 0x1010, 1, 0x0102, 6);
    // sequence, endpoint, cluster, short (BE), status, group (BE)
    const uint8_t view[] = {0x11, 0x01, 0x00, 0x04, 0x10, 0x10, 0x00, 0x01, 0x02};
    EXPECT_EQ(ZclGroup_iNxpMessage(0x8061, view, sizeof view), 1);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "view");
    EXPECT_EQ(num(last(), "seq"), 5);
    EXPECT_EQ(num(get(last(), "params"), "groupid"), 0x0102);

    EXPECT_EQ(ZclGroup_iNxpMessage(0x8063, view, sizeof view - 1), 1);  // one byte short: dropped
    EXPECT_EQ(g_published.size(), 1u);
    EXPECT_EQ(ZclGroup_iNxpMessage(0x8063, nullptr, 0), 1);
    EXPECT_EQ(ZclGroup_iNxpMessage(0x8064, view, sizeof view), 1);
    ASSERT_EQ(g_published.size(), 2u);
    EXPECT_EQ(str(last(), "method"), "remove");
    EXPECT_EQ(ZclGroup_iNxpMessage(0x8101, view, sizeof view), 0);  // not a group message
}

TEST_F(Group, OverLongIdsAreRefusedAndOldRequestsAgeSilently)
{
    EXPECT_EQ(recordAddReq_Group(std::string(60, 'd').c_str(), "4.1.85", 1, 1, 1, 1), ZCLGROUP_REFUSED);
    EXPECT_EQ(recordAddReq_Group("velk.1", std::string(20, 'r').c_str(), 1, 1, 1, 1), ZCLGROUP_REFUSED);
    EXPECT_EQ(recordAddReq_Group(std::string(59, 'd').c_str(), std::string(19, 'r').c_str(), 1, 1, 1, 1),
              ZCLGROUP_OK);
    execute(R"({"groupid":3,"res_name":"14.3.85","actionList":[{"did":"velk.1","resList":[{"res_name":"4.1.85"}]}]})",
            9);
    EXPECT_EQ(ZclGroup_uExecCount(), 1u);
    gs::g_now += 10000;
    ZclGroup_vAgeing();
    EXPECT_EQ(ZclGroup_uRequestCount(ZCLGROUP_LIST_ADD), 1u);  // exactly 10 s: still kept
    gs::g_now += 1000;
    ZTIMER_vTick();  // the 1 s task
    EXPECT_EQ(ZclGroup_uRequestCount(ZCLGROUP_LIST_ADD), 0u);
    EXPECT_EQ(ZclGroup_uExecCount(), 0u);
    EXPECT_TRUE(g_published.empty());
}

struct ActionCase {
    const char *res;
    const char *value;
    bool general;
    uint16_t cluster;
    uint32_t cmd;
    int field1;  // level / mode / mireds / x / attribute
    int field2;  // step size / y / data type
};

TEST_F(Group, ActionResourcesSendTheirGroupAddressedCommand)
{
    const ActionCase cases[] = {
        {"4.1.85", "0", false, 0x0006, 0, -1, -1},
        {"4.1.85", "1", false, 0x0006, 1, -1, -1},
        {"4.1.85", "2", false, 0x0006, 2, -1, -1},
        {"1.1.85", "100", false, 0x0008, 4, 255, -1},
        {"1.1.85", "50", false, 0x0008, 4, 127, -1},
        {"1.4.85", "370", false, 0x0300, 0x0A, 370, -1},
        {"1.15.85", "1048578", false, 0x0300, 0x07, 16, 2},  // 0x00100002
        {"1.10.85", "20", false, 0x0008, 6, 0, 51},
        {"1.10.85", "-20", false, 0x0008, 6, 1, 51},
        {"1.11.85", "10", false, 0x0300, 0x4C, 1, 21},
        {"1.11.85", "-10", false, 0x0300, 0x4C, 3, 21},
        {"14.1.85", "258", true, 0x0013, 2, 0x0055, 0x21},
        {"1.5.85", "1.5", true, 0x000D, 2, 0x0055, 0x39},
        {"1.12.85", "3", true, 0x000D, 2, 0xF001, 0x28},
    };
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(std::string(c.res) + "=" + c.value);
        clear();
        ZWLH_vPacketRecordClear();
        std::string p = std::string(R"({"groupid":513,"res_name":")") + c.res + R"(","value":)" + c.value + "}";
        execute(p.c_str(), 40);
        ASSERT_EQ(g_sent.size(), 1u);
        const gs::Sent &s = g_sent[0];
        EXPECT_EQ(s.general, c.general);
        EXPECT_EQ(s.header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_GROUP);
        EXPECT_EQ(s.header.sAddress.u64Value, 513u);
        EXPECT_EQ(s.header.u8DstEndpoint, 1);
        EXPECT_EQ(s.header.u16ClusterId, c.cluster);
        if (c.general) {
            EXPECT_EQ(s.kind, ZCL_GENERAL_WRITE_ATTR);
            EXPECT_EQ(s.attribute, c.field1);
            EXPECT_EQ(s.type, c.field2);
            continue;
        }
        EXPECT_EQ(s.payload.u32CmdId, c.cmd);
        switch (c.cmd) {
        case 4:
            EXPECT_EQ(s.payload.sMoveToLevel.u8Level, c.field1);
            EXPECT_EQ(s.payload.sMoveToLevel.u16TransitionTime, 7);
            break;
        case 0x0A:
            EXPECT_EQ(s.payload.sMoveToColorTemp.u16Mireds, c.field1);
            break;
        case 0x07:
            EXPECT_EQ(s.payload.sMoveToColor.u16X, c.field1);
            EXPECT_EQ(s.payload.sMoveToColor.u16Y, c.field2);
            break;
        case 6:
            EXPECT_EQ(s.payload.sLevelStep.u8StepMode, c.field1);
            EXPECT_EQ(s.payload.sLevelStep.u8StepSize, c.field2);
            break;
        case 0x4C:
            EXPECT_EQ(s.payload.sStepColorTemp.u32StepMode, (uint32_t)c.field1);
            EXPECT_EQ(s.payload.sStepColorTemp.u16StepSize, c.field2);
            break;
        default:
            break;
        }
    }
    // The written values in the controller's byte order.
    clear();
    execute(R"({"groupid":1,"res_name":"14.1.85","value":258})", 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].value, (std::vector<uint8_t>{0x02, 0x01}));
    // Nothing for "14.3.85", an unknown resource, or a missing group id.
    clear();
    execute(R"({"groupid":1,"res_name":"14.3.85","value":1})", 1);
    execute(R"({"groupid":1,"res_name":"9.9.85","value":1})", 1);
    execute(R"({"res_name":"4.1.85","value":1})", 1);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(Group, ExecutionRecordsMatchAcknowledgementsReportsAndIgnores)
{
    execute(R"({"groupid":7,"res_name":"4.1.85","value":2,"actionList":[
                {"did":"velk.1","resList":[{"res_name":"4.1.85"},{"res_name":"14.5.85"}]},
                {"did":"velk.2","resList":[{"res_name":"14.46.85"}]}]})",
            300);
    EXPECT_EQ(ZclGroup_uExecCount(), 3u);
    // Before the link reports the command's sequence number nothing is acknowledged by it.
    EXPECT_EQ(checkGroupInfoAck("velk.1", "4.1.85", 33), 0);
    insertGroupSeq(8, 33);  // another group
    EXPECT_EQ(checkGroupInfoAck("velk.1", "4.1.85", 33), 0);
    insertGroupSeq(7, 33);
    EXPECT_EQ(checkGroupInfoAck("velk.1", "4.1.85", 33), 1);
    EXPECT_EQ(checkGroupInfoAck("velk.1", "4.1.85", 34), 0);
    EXPECT_EQ(checkGroupInfoAck("velk.9", "4.1.85", 33), 0);
    EXPECT_EQ(checkGroupInfoAck("velk.1", "14.1.85", 33), 1);  // equivalence 14.1.85 ~ 14.5.85

    // The write acknowledgement answer names the action's group and packet id.
    cJSON *ack = json(R"({"cmd":"write_ack","did":"velk.2","params":[{"res_name":"14.2.85","value":1}]})");
    recvReportAck_Group(ack);
    cJSON_Delete(ack);
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "ack");
    EXPECT_EQ(num(last(), "seq"), 300);
    EXPECT_EQ(num(get(last(), "params"), "groupid"), 7);
    EXPECT_EQ(gs::text(get(get(last(), "params"), "actionList")), R"([{"res_name":"14.2.85","value":1}])");

    // A report removes the first matching record; a resource that differs does not match.
    EXPECT_EQ(checkReport_Group("velk.2", "14.46.85"), 1);
    EXPECT_EQ(checkReport_Group("velk.2", "14.46.85"), 0);
    EXPECT_EQ(checkReport_Group("velk.1", "14.5.8"), 0);
    EXPECT_EQ(ZclGroup_uExecCount(), 2u);

    // A second action on the same device resource replaces the first record.
    execute(R"({"groupid":9,"res_name":"4.1.85","value":1,"actionList":[{"did":"velk.1","resList":[{"res_name":"4.1.85"}]}]})",
            301);
    EXPECT_EQ(ZclGroup_uExecCount(), 2u);

    // Ignore answers the exact resource with the newer action's packet id and drops it.
    clear();
    ignoreResp_Group("velk.1", "4.1.85");
    ASSERT_EQ(g_published.size(), 1u);
    EXPECT_EQ(str(last(), "method"), "ignore");
    EXPECT_EQ(num(last(), "seq"), 301);
    EXPECT_EQ(num(get(last(), "params"), "groupid"), 9);
    EXPECT_EQ(str(get(last(), "params"), "res_name"), "4.1.85");
    ignoreResp_Group("velk.1", "14.1.85");  // equivalences do not apply to ignores
    EXPECT_EQ(g_published.size(), 1u);
    EXPECT_EQ(ZclGroup_uExecCount(), 1u);
}

// A device's report that a group action caused goes north with the group source 18; the action's
// record is used up by it, so the next report carries its own source again.
TEST_F(Group, ReportMatchingAGroupActionCarriesTheGroupSource)
{
    ZDEV_tsDevObject *o = device("velk.1", 0x1111);
    o->u32ModelKey = 11;  // a plug: its switch 4.1.85 is property 0x0001
    auto report = [o] {
        clear();
        uint8_t on = 1;
        ZAPI_tsPropertyItem *i = nullptr;
        EXPECT_EQ(ZAPI_iPropertyItemCreat(&i, 0x10, 1, 0x0006, 0, 0x0001, &on), 0);
        EXPECT_EQ(BACNET_iReportValue(o, i, 3u << 24), 0);
        ZAPI_vPropertyItemFree(i);
        EXPECT_NE(gs::text(get(last(), "params")).find("\"4.1.85\""), std::string::npos);
        return str(last(), "dev_src");
    };
    EXPECT_EQ(report(), "3");
    execute(R"({"groupid":7,"res_name":"4.1.85","value":1,"actionList":[
                {"did":"velk.1","resList":[{"res_name":"4.1.85"}]}]})",
            300);
    EXPECT_EQ(report(), "18");
    EXPECT_EQ(report(), "3");
}

TEST_F(Group, SendersUseTheGroupsClusterAndOneQueuedCommandPerKey)
{
    ZCL_tsAddress a = {};
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = 0x4242;
    ZclGroupCtrl_vClusterCmdAdd(a, 2, 0x0101);
    ZclGroupCtrl_vClusterCmdRemove(a, 2, 0x0102);
    ZclGroupCtrl_vClusterCmdGetMembership(a, 2);
    ASSERT_EQ(g_sent.size(), 3u);
    EXPECT_EQ(g_sent[0].header.u16ClusterId, ZCL_CLUSTER_GROUPS);
    EXPECT_EQ(g_sent[0].payload.sGroup.u32CmdId, 0u);
    EXPECT_EQ(g_sent[0].payload.sGroup.u16GroupId, 0x0101);
    EXPECT_EQ(g_sent[0].header.u8DstEndpoint, 2);
    EXPECT_EQ(g_sent[1].payload.sGroup.u32CmdId, 3u);
    EXPECT_EQ(g_sent[2].payload.sGroup.u32CmdId, 2u);
    EXPECT_EQ(g_sent[2].payload.sGroup.u16GroupId, 0);
    EXPECT_NE(memcmp(g_sent[0].header.acCommandKey, g_sent[1].header.acCommandKey, 32), 0);
}

}  // namespace

}  // namespace group_records_test
