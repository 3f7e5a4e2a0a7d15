// Secrets of the locks and the encrypted devices: a northbound write of a lock code or of the key
// exchange's random text is answered without the value; log lines and the debug mirror mask those
// values of lock devices only (the same resource name of another family stays readable); an
// encrypted device's key record goes as soon as the device leaves, before the housekeeping sweep.
#include <cJSON.h>

#include <string>

#include "crypto/lock_key.h"
#include "crypto/tovrak_channel.h"
#include "family_handler_fixture.h"
#include "handlers/lock.h"
#include "handlers/tovrak.h"
#include "protocol/bacnet/bacnet_report.h"
#include "zmqtt.h"

namespace lock_secrets_test {

using hfix::g_published;
using hfix::g_sent;
using hfix::HandlerTest;

namespace {

std::string text_of(const cJSON *j)
{
    char *t = cJSON_PrintUnformatted(j);
    std::string s = t != nullptr ? t : "";
    cJSON_free(t);
    return s;
}

std::string all_published()
{
    std::string s;
    for (const cJSON *j : g_published) s += text_of(j) + "\n";
    return s;
}

std::string masked(const std::string &payload)
{
    char *m = ZLOG_pcMaskSecrets(payload.data(), payload.size());
    std::string s = m != nullptr ? m : "";
    free(m);
    return s;
}

class LockSecrets : public HandlerTest {
protected:
    ZDEV_tsDevListItem *lock_ = nullptr;
    std::string did_;

    void SetUp() override
    {
        HandlerTest::SetUp();
        ZdevLock_vReset();
        ZdevLock_vInit();
        lock_ = device(163, 0x000A, 0x2002);
        ASSERT_EQ(ZDEV_iDevAttributeCreat(lock_->psDevObject, &lock_->psAttributeList), 0);
        did_ = lock_->psDevObject->au8DevDid;
    }
    void TearDown() override
    {
        ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
        ZdevLock_vReset();
        ZdevTovrak_vReset();
        HandlerTest::TearDown();
    }

    std::string write_cmd(const std::string &did, const char *res, const char *value)
    {
        return std::string(R"({"cmd":"write","id":7,"did":")") + did + R"(","params":[{"res_name":")" + res +
               R"(","value":")" + value + R"("}]})";
    }
};

}  // namespace

TEST_F(LockSecrets, WriteAnswersOfCodesAndRandomTextCarryNoValue)
{
    const struct {
        const char *res;
        const char *value;
        bool echoed;
    } cases[] = {
        {"14.4.85", "123456", false},             // user code (0x0021)
        {"14.10.85", "0123456789abcdef", false},  // key exchange random text (0x0004)
        {"14.24.85", "1,ab12", true},             // user record (0x004B): not a secret, echoed as before
    };
    for (const auto &c : cases) {
        hfix::HandlerTest::clear();
        std::string cmd = write_cmd(did_, c.res, c.value);
        ASSERT_EQ(BACNET_iMqttMessageHandle("zigbee/recv", 11, cmd.data(), (int)cmd.size()), 0);
        EXPECT_FALSE(g_sent.empty()) << c.res;  // the write itself still went to the lock
        const cJSON *rsp = nullptr;
        for (const cJSON *j : g_published) {
            if (j != nullptr && strcmp(cJSON_GetStringValue(cJSON_GetObjectItem(j, "cmd")), "write_rsp") == 0) rsp = j;
        }
        ASSERT_NE(rsp, nullptr) << c.res << "\n" << all_published();
        const cJSON *entry = cJSON_GetArrayItem(cJSON_GetObjectItem(rsp, "results"), 0);
        ASSERT_NE(entry, nullptr) << text_of(rsp);
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(entry, "res_name")), c.res);
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(entry, "error_code")), 0) << text_of(rsp);
        // A type-0 answer: no text value (the writer shows such an item as 0 or not at all).
        EXPECT_EQ(cJSON_IsString(cJSON_GetObjectItem(entry, "value")), c.echoed) << text_of(rsp);
        EXPECT_EQ(all_published().find(c.value) != std::string::npos, c.echoed) << all_published();
    }
}

TEST_F(LockSecrets, LogMaskingKnowsTheLocksSecretResources)
{
    ZDEV_tsDevListItem *curtain = device(13, 0x0203, 0x3003);
    std::string curtainDid = curtain->psDevObject->au8DevDid;
    const struct {
        std::string did;
        const char *res;
        bool masked;
    } cases[] = {
        {did_, "14.4.85", true},            // lock user code
        {did_, "14.10.85", true},           // lock key exchange text
        {did_, "14.1.85", false},           // another lock property
        {curtainDid, "14.4.85", false},     // the same name on a curtain is no secret
        {"velk.unknown", "14.4.85", false}, // no such device
        {"", "14.4.85", false},             // no did at all
    };
    for (const auto &c : cases) {
        // A command (did at the top) and a heartbeat (did inside the entry).
        std::string cmd = c.did.empty() ? std::string(R"({"cmd":"write","params":[{"res_name":")") + c.res +
                                              R"(","value":"987654"}]})"
                                        : write_cmd(c.did, c.res, "987654");
        std::string beat = std::string(R"({"cmd":"heartbeat","params":[{"did":")") + c.did +
                           R"(","res_list":[{"res_name":")" + c.res + R"(","value":"987654"}]}]})";
        for (const std::string &p : {cmd, beat}) {
            std::string m = masked(p);
            EXPECT_EQ(m.find("987654") == std::string::npos, c.masked) << m;
            EXPECT_NE(m.find(c.res), std::string::npos) << m;  // the name stays readable
        }
    }

    // The publish log line itself (a debug line).
    log_output_level_set(ZLOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    std::string rsp = std::string(R"({"cmd":"report","did":")") + did_ + R"(","params":[{"res_name":"14.4.85","value":"246810"}]})";
    ZMQTT_iClinetPubMessage("zigbee/send", rsp.c_str(), (int)rsp.size(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    log_output_level_set(ZLOG_LEVEL_ERROR);
    EXPECT_NE(err.find("14.4.85"), std::string::npos) << err;
    EXPECT_EQ(err.find("246810"), std::string::npos) << err;
}

TEST_F(LockSecrets, DebugMirrorOfACodeReportIsMasked)
{
    ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;
    ZAPI_tsPropertyItem *item = nullptr;
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&item, 0x42, 1, 0x0101, 0xFFAB, 0x0021, "135790"), 0);
    ZAPI_iReport(lock_->psDevObject, item, 0);
    ZAPI_vPropertyItemFree(item);
    ASSERT_EQ(g_published.size(), 2u) << all_published();
    // The report north carries the code (the lock's state is the point of it); the mirror does not.
    EXPECT_NE(text_of(g_published[0]).find("135790"), std::string::npos) << all_published();
    std::string mirror = text_of(g_published[1]);
    EXPECT_NE(mirror.find("8.0.2021"), std::string::npos) << mirror;
    EXPECT_EQ(mirror.find("135790"), std::string::npos) << mirror;
}

TEST_F(LockSecrets, EncryptedDeviceKeyRecordGoesAtLeave)
{
    ZDEV_tsDevListItem *dev = device(0xFFFFFFFE, 0xFFF0, 0x3001);
    ZDEV_tsDevListItem *other = device(0xFFFFFFFE, 0xFFF0, 0x3002);
    const uint16_t sid = dev->psDevObject->u16ShortId;
    char path[ZFLS_PATH_SIZE];
    ASSERT_EQ(ZFLS_iBuildPath(TOVRAK_KEY_FILE, path, sizeof path), 0);
    FILE *f = fopen(path, "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "[[%u,\"\",\"0x%llx\"],[%u,\"\",\"0x%llx\"]]", sid, (unsigned long long)dev->psDevObject->u64MacAddr,
            other->psDevObject->u16ShortId, (unsigned long long)other->psDevObject->u64MacAddr);
    fclose(f);
    ASSERT_EQ(ZTovrakDev_iInfoReloadStart(), 2);

    // The device leaves and stays listed under the same short address (as after a quick rejoin),
    // so the sweep would keep its record: it must be gone already, with no timer run.
    uint8_t zero = 0;
    ZAPI_tsPropertyItem *leave = nullptr;
    ASSERT_EQ(ZAPI_iPropertyItemCreat(&leave, 0x20, 0, 0, 0, ZAPI_PPTID_DEVICE_LEAVE, &zero), 0);
    ZAPI_iReport(dev->psDevObject, leave, 0);
    ZAPI_vPropertyItemFree(leave);
    EXPECT_EQ(ZTovrakDev_psInfoQuery(sid), nullptr);
    EXPECT_NE(ZTovrakDev_psInfoQuery(other->psDevObject->u16ShortId), nullptr);  // the other device keeps its own
    f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char b[128] = {0};
    size_t n = fread(b, 1, sizeof b - 1, f);
    fclose(f);
    char want[64];
    snprintf(want, sizeof want, "[[%u,\"\",\"0x%llx\"]]", other->psDevObject->u16ShortId,
             (unsigned long long)other->psDevObject->u64MacAddr);
    EXPECT_EQ(std::string(b, n), want);
}

}  // namespace lock_secrets_test
