// "debug/host" group and scene commands: each method reaches its Groups or Scenes sender with the
// destination, endpoint and fields of the command, and nothing else is sent.
#include <gtest/gtest.h>

#include <string>

#include "group/group_cluster.h"
#include "group_scene_fixture.h"
#include "scene/scene_cluster.h"
#include "zmqtt.h"

namespace group_scene_debug_test {

namespace {

using gs::g_sent;

// Hands one payload to the debug handler and returns its result. The 10 is the character count of
// "debug/host", so it has to change together with the topic text.
int run(const std::string &payload)
{
    return debugHandle("debug/host", 10, payload.data(), (int)payload.size());
}

class DebugHostGroupScene : public gs::Fixture {};

// Drives the handler from a table, one payload and its expected command per row. Numbers arrive as
// text in decimal or hex: "4660" and "0x1234" must give the same address, and "33" and "0x21" the
// same scene.
TEST_F(DebugHostGroupScene, EachMethodSendsItsCommand)
{
    struct {
        const char *payload;
        uint16_t cluster;
        uint32_t command;
        // Mode and dst are checked together: a short address for one device, or group mode with
        // 0x0101 when a scene command has the address "0" or none at all.
        uint32_t mode;
        uint16_t dst;
        uint8_t endpoint;
        // The scene payloads name no group, yet their rows expect 0x0101, the group the handler
        // fills in itself. The group membership query has no group id and expects 0.
        uint16_t group;
        uint8_t scene;  // scene commands only
    } cases[] = {
        {R"({"object":"group","method":"add","param":{"address":"0x1234","endpoint":"1","groupid":"0x10"}})",
         ZCL_CLUSTER_GROUPS, ZCLGROUP_CMD_ADD, ZCL_ADDR_MODE_SHORT, 0x1234, 1, 0x10, 0},
        {R"({"object":"group","method":"view","param":{"address":"4660","endpoint":"2","groupid":"17"}})",
         ZCL_CLUSTER_GROUPS, ZCLGROUP_CMD_VIEW, ZCL_ADDR_MODE_SHORT, 0x1234, 2, 17, 0},
        {R"({"object":"group","method":"remove","param":{"address":"0x1234","endpoint":"1","groupid":"0x101"}})",
         ZCL_CLUSTER_GROUPS, ZCLGROUP_CMD_REMOVE, ZCL_ADDR_MODE_SHORT, 0x1234, 1, 0x101, 0},
        {R"({"object":"group","method":"member","param":{"address":"0x1234","endpoint":"3"}})", ZCL_CLUSTER_GROUPS,
         ZCLGROUP_CMD_MEMBERSHIP, ZCL_ADDR_MODE_SHORT, 0x1234, 3, 0, 0},
        {R"({"object":"scene","method":"store","param":{"address":"0x2222","endpoint":"1","sceneID":"33"}})",
         ZCL_CLUSTER_SCENES, ZCLSCENE_CMD_STORE, ZCL_ADDR_MODE_SHORT, 0x2222, 1, 0x0101, 33},
        {R"({"object":"scene","method":"view","param":{"address":"0x2222","endpoint":"1","sceneID":"0x21"}})",
         ZCL_CLUSTER_SCENES, ZCLSCENE_CMD_VIEW, ZCL_ADDR_MODE_SHORT, 0x2222, 1, 0x0101, 33},
        {R"({"object":"scene","method":"removeAll","param":{"address":"0x2222","endpoint":"1"}})",
         ZCL_CLUSTER_SCENES, ZCLSCENE_CMD_REMOVE_ALL, ZCL_ADDR_MODE_SHORT, 0x2222, 1, 0x0101, 0},
        {R"({"object":"scene","method":"removeAll","param":{"address":"0","endpoint":"1"}})", ZCL_CLUSTER_SCENES,
         ZCLSCENE_CMD_REMOVE_ALL, ZCL_ADDR_MODE_GROUP, 0x0101, 1, 0x0101, 0},
        {R"({"object":"scene","method":"member","param":{"address":"0x2222","endpoint":"1"}})", ZCL_CLUSTER_SCENES,
         ZCLSCENE_CMD_MEMBERSHIP, ZCL_ADDR_MODE_SHORT, 0x2222, 1, 0x0101, 0},
        {R"({"object":"scene","method":"member","param":{"endpoint":"1"}})", ZCL_CLUSTER_SCENES,
         ZCLSCENE_CMD_MEMBERSHIP, ZCL_ADDR_MODE_GROUP, 0x0101, 1, 0x0101, 0},
        // Only recall, remove-all and membership turn an address of 0 into the scene group.
        {R"({"object":"scene","method":"store","param":{"address":"0","endpoint":"1","sceneID":"5"}})",
         ZCL_CLUSTER_SCENES, ZCLSCENE_CMD_STORE, ZCL_ADDR_MODE_SHORT, 0x0000, 1, 0x0101, 5},
    };
    for (const auto &c : cases) {
        // Emptied before each payload so that the size check below counts this row's commands
        // alone.
        g_sent.clear();
        ASSERT_EQ(run(c.payload), 0) << c.payload;
        // ASSERT rather than EXPECT, because g_sent[0] must exist before it is read. Exactly one
        // entry also shows that the payload caused no second command.
        ASSERT_EQ(g_sent.size(), 1u) << c.payload;
        const auto &s = g_sent[0];
        EXPECT_FALSE(s.general) << c.payload;
        EXPECT_EQ(s.header.u16ClusterId, c.cluster) << c.payload;
        // Command numbers are defined per cluster in ZCL, so this value identifies the command
        // only together with the cluster check above.
        EXPECT_EQ(s.payload.u32CmdId, c.command) << c.payload;
        EXPECT_EQ(s.header.sAddress.u32Mode, c.mode) << c.payload;
        EXPECT_EQ(s.header.sAddress.u64Value, c.dst) << c.payload;
        EXPECT_EQ(s.header.u8DstEndpoint, c.endpoint) << c.payload;
        // The payload is a union, so the group id has to be read through the member that belongs
        // to the cluster. Group rows carry a scene of 0 as filler, which is not compared.
        if (c.cluster == ZCL_CLUSTER_GROUPS) {
            EXPECT_EQ(s.payload.sGroup.u16GroupId, c.group) << c.payload;
        } else {
            EXPECT_EQ(s.payload.sScene.u16GroupId, c.group) << c.payload;
            EXPECT_EQ(s.payload.sScene.u8SceneId, c.scene) << c.payload;
        }
    }
}

// Covers the two destinations of a recall, the scene group and a single device, and the optional
// fields with and without a value.
TEST_F(DebugHostGroupScene, RecallCarriesTransitionAndSeqAsTag)
{
    // Address "0" selects the scene group. "0x0a" must arrive as a transition time of 10, and
    // "0x1ff" (511) does not fit the 8-bit tag, so 0xFF (255) is left.
    ASSERT_EQ(run(R"({"object":"scene","method":"recall","param":{"address":"0","endpoint":"0","sceneID":"40",)"
                  R"("transTime":"0x0a","seq":"0x1ff"}})"),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    const auto &s = g_sent[0];
    EXPECT_EQ(s.payload.u32CmdId, (uint32_t)ZCLSCENE_CMD_RECALL);
    EXPECT_EQ(s.header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_GROUP);
    EXPECT_EQ(s.header.sAddress.u64Value, 0x0101u);
    EXPECT_EQ(s.payload.sScene.u8SceneId, 40);
    EXPECT_EQ(s.payload.sScene.u16TransitionTime, 10);
    EXPECT_EQ(s.payload.sScene.u8Tag, 0xFF);  // the low byte of seq

    // Without this the first recall would still be in the list, and the size check would see 2.
    g_sent.clear();
    ASSERT_EQ(run(R"({"object":"scene","method":"recall","param":{"address":"0x3333","endpoint":"2","sceneID":"41"}})"),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].header.sAddress.u32Mode, (uint32_t)ZCL_ADDR_MODE_SHORT);
    EXPECT_EQ(g_sent[0].header.sAddress.u64Value, 0x3333u);
    // This payload has no seq, so the tag must be 0 and not the 0xFF of the recall before it.
    EXPECT_EQ(g_sent[0].payload.sScene.u8Tag, 0);
}

// Checks the limits on the two variable-length fields of Add Scene, the name and the extension
// bytes, and what the command holds when the name is left out.
TEST_F(DebugHostGroupScene, AddSceneCarriesNameAndBoundedExtensionBytes)
{
    ASSERT_EQ(run(R"({"object":"scene","method":"add","param":{"address":"0x4444","endpoint":"1","sceneID":"50",)"
                  R"("transTime":"3","name":"a-name-longer-than-sixteen","data":"0x0006010001"}})"),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    const auto &s = g_sent[0];
    EXPECT_EQ(s.payload.u32CmdId, (uint32_t)ZCLSCENE_CMD_ADD);
    EXPECT_EQ(s.payload.sScene.u16GroupId, 0x0101);
    EXPECT_EQ(s.payload.sScene.u8SceneId, 50);
    EXPECT_EQ(s.payload.sScene.u16TransitionTime, 3);
    // strnlen keeps the read inside the name field even if no terminator was written. The expected
    // text is the first 15 characters of the 26 in the payload.
    EXPECT_EQ(std::string(s.payload.sScene.acName, strnlen(s.payload.sScene.acName, ZCL_SCENE_NAME_SIZE)),
              "a-name-longer-t");
    // The "0x" prefix is skipped and the ten digits after it become five bytes in the order they
    // are written, with no byte swapping.
    EXPECT_EQ(s.ext, (std::vector<uint8_t>{0x00, 0x06, 0x01, 0x00, 0x01}));

    // Hex text beyond 255 bytes is cut at 255.
    g_sent.clear();
    // 1000 hex digits stand for 500 bytes, well past the limit, so a handler that copied them all
    // would fail the size check.
    ASSERT_EQ(run(R"({"object":"scene","method":"add","param":{"address":"0x4444","endpoint":"1","sceneID":"51",)"
                  R"("data":")" + std::string(1000, 'a') + R"("}})"),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].ext.size(), 255u);
    // A payload without a name must give an empty string, not the name of the previous command.
    EXPECT_EQ(g_sent[0].payload.sScene.acName[0], '\0');
}

TEST_F(DebugHostGroupScene, UnknownOrIncompleteCommandsSendNothing)
{
    // In order: an unknown group method, a scene "remove" (the handler knows "removeAll"), an
    // unknown object, a missing method, a param that is text instead of an object, and text that
    // is not JSON.
    const char *payloads[] = {
        R"({"object":"group","method":"rename","param":{"address":"0x1234","groupid":"1"}})",
        R"({"object":"scene","method":"remove","param":{"address":"0x1234","sceneID":"1"}})",
        R"({"object":"light","method":"add","param":{"address":"0x1234"}})",
        R"({"object":"group","param":{"address":"0x1234","groupid":"1"}})",
        R"({"object":"group","method":"add","param":"0x1234"})",
        "not json",
    };
    for (const char *p : payloads) {
        // The return value is left unchecked; the test fixes just that nothing is sent. The list
        // is not cleared between payloads, so after a failure the first payload reported is the
        // one that sent something.
        run(p);
        EXPECT_TRUE(g_sent.empty()) << p;
    }
}

}  // namespace

}  // namespace group_scene_debug_test
