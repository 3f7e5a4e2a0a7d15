// What the group and scene records read from outside: the coordinator's group and scene response
// messages (first byte picks the message type, the rest is its payload) against pending requests,
// northbound group actions and recall device lists as JSON, and the spec settings text.
#include <cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_scratch.h"
#include "group/group_cluster.h"
#include "group/group_records.h"
#include "protocol/bacnet/zapi.h"
#include "scene/scene_cluster.h"
#include "scene/scene_records.h"
#include "spec/spec_settings.h"

static void no_publish(const char *, const char *, int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool s_bReady = false;
    if (!s_bReady) {
        fuzz_scratch::enter("group_scene_fuzz", true);
        BACNET_vSetPublishHook(no_publish);
        s_bReady = true;
    }
    ZclGroup_vRecordsClear();
    ZclScene_vRecordsClear();
    recordAddReq_Group("velk.1", "4.1.85", 0x1234, 1, 5, 9);
    recordRemoveReq_Group("velk.1", "4.1.85", 0x1234, 1, 5, 9);
    recordViewReq_Group("velk.1", "4.1.85", 0x1234, 1, 5, 9);
    cJSON *req = cJSON_Parse(R"({"cmd":"action","params":{"resList":[{"res_name":"4.1.85"}]}})");
    const uint8_t ext[] = {0x06, 0x00, 0x01, 0x01};
    recordReq_Scene(0x1234, 1, 32, 0, req, ext, sizeof ext);
    addRemoveRecord_Scene(0x1234, 1, 32, req);
    cJSON_Delete(req);
    if (size > 0) {
        static const uint16_t types[] = {0x8060, 0x8061, 0x8062, 0x8063, 0x8064, 0x8065, 0x80A0, 0x80A1, 0x80A2};
        uint16_t type = types[data[0] % (sizeof types / sizeof types[0])];
        ZclGroup_iNxpMessage(type, data + 1, size - 1);
        ZclScene_iNxpMessage(type, data + 1, size - 1);
    }
    cJSON *j = cJSON_ParseWithLength((const char *)data, size);
    if (j != nullptr) {
        execute_group(j, 7);
        addExecRecord_Scene("s", 32, 0, cJSON_GetObjectItemCaseSensitive(j, "actionList"));
        checkBacnetIgnore_Scene("velk.1", cJSON_GetObjectItemCaseSensitive(j, "params"));
        recvReportAck_Group(j);
        cJSON_Delete(j);
    }
    BACNET_tsSpecSettings s;
    BACNET_iSpecSettingsParse((const char *)data, size, &s);
    return 0;
}
