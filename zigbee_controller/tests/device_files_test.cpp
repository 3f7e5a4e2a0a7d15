// Device files: "device.info", attribute files, "deviceObject.info", "fastJoindev.info" and the
// device lists of the entry-list document, through the registry's start-up, join, leave and
// remove. This test brings its own plug handler and data-info rows in place of the (still empty)
// production tables, so devices of a known model get attribute nodes.
#include <math.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>
#include <regex>

#include "devices/device_attribute_save.h"
#include "last_of.h"
#include "protocol/bacnet/zapi.h"
#include "zdev_fixture.h"

namespace {

const ZDEV_tsDevAttributeDescribe s_asPlugRows[] = {
    {11, 0x0006, 0x0000, 1, 1, 0x0008 | 0x0007},  // on/off, stored
    {11, 0x0702, 0x0000, 1, 2, 0x0008},           // 48-bit energy, stored
    {11, 0x000C, 0x0055, 1, 3, 0x0008},           // single-precision power, stored
    {11, 0x0000, 0x0005, 1, 4, 0x0008},           // character string, stored
    {11, 0xFCC0, 0xCDA0, 1, 5, 0x0008},           // octet string (a key), stored
    {11, 0x0000, 0x0001, 1, 6, 0x0001},           // application version, not stored
    {90, 0x0006, 0x0000, 1, 1, 0x0008},           // another model's row
};

int plugRows() { return (int)(sizeof(s_asPlugRows) / sizeof(s_asPlugRows[0])); }
bool plugMatch(uint32_t rowKey, uint32_t devKey) { return rowKey == devKey; }
int s_iInitCalls = 0;
int plugInit(ZDEV_tsDevListItem *) { return ++s_iInitCalls, 0; }

const ZDEV_tsDevHandler s_sPlug = {s_asPlugRows, plugInit, plugRows, nullptr, nullptr, nullptr, plugMatch, nullptr};
const ZSDEV_tsSubDevDefine s_sPlugDefine = {0x0051, &s_sPlug};

// A sensor handler whose one row names an attribute that has no data-type record.
const ZDEV_tsDevAttributeDescribe s_asSensorRows[] = {
    {3, 0x0500, 0x0002, 1, 1, 0x0008},
};
int sensorRows() { return 1; }
const ZDEV_tsDevHandler s_sSensor = {s_asSensorRows, plugInit, sensorRows, nullptr, nullptr, nullptr, plugMatch, nullptr};
const ZSDEV_tsSubDevDefine s_sSensorDefine = {0x0402, &s_sSensor};

const ZCL_tsAttributeDataInfo s_asInfo[] = {
    {0x0000, 0x10, 1, 0},  // 0x0006
    {0x0000, 0x25, 8, 0},  // 0x0702
    {0x0055, 0x39, 4, 0},  // 0x000C
    {0x0005, 0x42, 33, 0}, // 0x0000
    {0x0001, 0x20, 1, 0},  // 0x0000
    {0xCDA0, 0x41, 16, 0}, // 0xFCC0: the lock key row as the controller has it
    {0x0056, 0x3A, 8, 0},  // 0x000C
};

}  // namespace

// Link seams: these take the place of the production tables for this test program.
const ZSDEV_tsSubDevDefine *ZSDEV_psSubDevDefineFind(uint16_t u16DeviceID)
{
    // Lights (0x0102) share the plug's handler here: they match none of its rows.
    if (u16DeviceID == 0x0402) {
        return &s_sSensorDefine;
    }
    return (u16DeviceID == 0x0051 || u16DeviceID == 0x0102) ? &s_sPlugDefine : nullptr;
}

const ZCL_tsAttributeDataInfo *ZCL_psAttributeDataInfoFind(uint16_t c, uint16_t a)
{
    struct {
        uint16_t cluster;
        int row;
    } map[] = {{0x0006, 0}, {0x0702, 1}, {0x000C, 2}, {0x0000, 3}, {0x0000, 4}, {0xFCC0, 5}, {0x000C, 6}};
    for (const auto &m : map) {
        if (m.cluster == c && s_asInfo[m.row].u16AttributeId == a) {
            return &s_asInfo[m.row];
        }
    }
    return nullptr;
}

namespace {

class DeviceFilesTest : public ZdevTest {
protected:
    static constexpr uint64_t kPlug = 0x00158d0001a2b3c4ull;
    static constexpr uint64_t kLow = 0x0000000000abcdefull;  // leading zeros

    ZDEV_tsDevListItem *entry(uint64_t mac) { return ZDEV_psDeviceListFindByMac(mac); }
    ZCL_tsDevAttribute *attr(uint64_t mac, uint16_t c, uint16_t a) { return ZDEV_psDevAttributeFind(entry(mac)->psAttributeList, c, a, 1); }

    // Sets values on the plug and stores each the way a handler does.
    void setPlugValues(uint64_t mac, const char *name, uint32_t onoff)
    {
        ZDEV_tsDevListItem *e = entry(mac);
        ZCL_tsDevAttribute *l = e->psAttributeList;
        ZDEV_tsDevObject *o = e->psDevObject;
        ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0006, 0x0000, 1, onoff));
        ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU64(l, 0x0702, 0x0000, 1, 0xA1B2C3D4E5ull));
        ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetFloat(l, 0x000C, 0x0055, 1, 12.5f));
        uint8_t buf[40];
        buf[0] = (uint8_t)strlen(name);
        memcpy(buf + 1, name, strlen(name));
        ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetArray(l, 0x0000, 0x0005, 1, buf, 1 + (int)strlen(name)));
        uint8_t key[17] = {16};  // a whole 16-byte lock key, length byte first
        for (int i = 1; i < 17; i++) key[i] = (uint8_t)(0xE0 + i);
        ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetArray(l, 0xFCC0, 0xCDA0, 1, key, sizeof(key)));
    }

    void expectPlugValues(uint64_t mac, const char *name, uint32_t onoff)
    {
        EXPECT_EQ(attr(mac, 0x0006, 0x0000)->uValue.u32Value, onoff);
        EXPECT_EQ(attr(mac, 0x0702, 0x0000)->uValue.u64Value, 0xA1B2C3D4E5ull);
        EXPECT_EQ(attr(mac, 0x000C, 0x0055)->uValue.fValue, 12.5f);
        ZCL_tsDevAttribute *s = attr(mac, 0x0000, 0x0005);
        ASSERT_EQ(s->uValue.sArray.u8Length, 1 + strlen(name));
        EXPECT_EQ(std::string((char *)s->uValue.sArray.pu8Data + 1, strlen(name)), name);
        ZCL_tsDevAttribute *k = attr(mac, 0xFCC0, 0xCDA0);
        ASSERT_EQ(k->uValue.sArray.u8Length, 17);
        EXPECT_EQ(k->uValue.sArray.pu8Data[16], 0xF0);
    }

    int devInfoCount(const std::string &text, const std::string &mac)
    {
        std::regex rx("\"mac\":\"" + mac + "\"");
        return (int)std::distance(std::sregex_iterator(text.begin(), text.end(), rx), std::sregex_iterator());
    }
};

TEST_F(DeviceFilesTest, FirstStartWritesTheEmptyDocuments)
{
    ZDEV_iDeviceObjectInit();
    EXPECT_EQ(read("device.info"), "{\"devInfo\":[]}");
    EXPECT_EQ(read("deviceObject.info"), "{\"deviceObjectInfo\":[]}");
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
    for (const std::string &f : files()) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;  // no temporary file left behind
    }
}

TEST_F(DeviceFilesTest, JoinWritesTheDeviceEntryAndAttributeFile)
{
    ZDEV_iDeviceObjectInit();
    ZNWKS_tsJoinInfo j = joinInfo(kPlug, 0x1a2b, "velk.plug");
    j.u16ManufacturerCode = 0x1234;  // key 11 uses the maker's code whatever the device says
    ASSERT_EQ(ZDEV_iDeviceObjectJoin(&j), 0);
    EXPECT_EQ(s_iInitCalls > 0, true);
    EXPECT_EQ(read("device.info"),
              "{\"devInfo\":[{\"mac\":\"0x158d0001a2b3c4\",\"shortId\":\"0x1a2b\",\"manuCode\":\"0x115f\","
              "\"model\":\"velk.plug\",\"did\":\"velk.158d0001a2b3c4\",\"devType\":1,\"appVer\":5,\"hardVer\":0,"
              "\"devID\":81,\"status\":0,\"model_ver\":5,\"preLeave\":0,\"preLevSiid\":0,\"preLevPiid\":0}]}");
    EXPECT_EQ(read("158d0001a2b3c4.data"),
              "{\"attributeValue\":["
              "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":0},"
              "{\"cluster\":\"0x0702\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x25\",\"value\":\"0x0\"},"
              "{\"cluster\":\"0x000c\",\"attribute\":\"0x0055\",\"ep\":1,\"dataType\":\"0x39\",\"value\":0.000000},"
              "{\"cluster\":\"0x0000\",\"attribute\":\"0x0005\",\"ep\":1,\"dataType\":\"0x42\",\"value\":\"\"},"
              "{\"cluster\":\"0xfcc0\",\"attribute\":\"0xcda0\",\"ep\":1,\"dataType\":\"0x41\",\"value\":\"0x00\"}]}");
    struct stat st;
    ASSERT_EQ(stat(path("158d0001a2b3c4.data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // may hold a lock's key
    ASSERT_EQ(stat(path("device.info").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read("fastJoindev.info"), "{\"fastJoindev\":[]}");
}

TEST_F(DeviceFilesTest, ManufacturerCodeRule)
{
    struct {
        uint64_t mac;
        const char *model;
        uint16_t announced;
        uint16_t expect;
    } cases[] = {
        {0x11, "velk.plug", 0x1234, 0x115F},   // key 11: the maker's
        {0x12, "velk.plug", 0x0000, 0x115F},
        {0x13, "velk.kind", 0x1234, 0x1234},   // not in the table: the announced one
        {0x14, "velk.kind", 0x0000, 0x115F},
        {0x15, "velk.light.oem_ct1", 0x1234, 0x1234},   // key 82: another maker's light
        {0x16, "velk.light.oem_ct1", 0x0000, 0x115F},
        {0x17, "velk.light.cwopcn02", 0x1234, 0x1234},  // key 391: a newer model
        {0x18, "velk.light.ctbulb", 0x1234, 0x115F},    // key 66
    };
    for (const auto &c : cases) {
        ZNWKS_tsJoinInfo j = joinInfo(c.mac, (uint16_t)c.mac, c.model);
        j.u16ManufacturerCode = c.announced;
        ASSERT_EQ(ZDEV_iDeviceObjectJoin(&j), 0);
        EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(c.mac))->u16ManufacturerCode, c.expect) << c.model;
    }
}

TEST_F(DeviceFilesTest, ValuesSurviveARestart)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    ASSERT_EQ(join(kLow, 0x0c0d, "velk.plug"), 0);
    setPlugValues(kPlug, "kitchen \"plug\"", 1);
    setPlugValues(kLow, "desk", 0);
    EXPECT_TRUE(exists("abcdef.data"));

    restart();
    ASSERT_EQ(ZDEV_u16GetDeviceNum(), 2);
    EXPECT_EQ(ZDEV_psGetDeviceListHead()->psDevObject->u64MacAddr, kPlug);  // file order kept
    expectPlugValues(kPlug, "kitchen \"plug\"", 1);
    expectPlugValues(kLow, "desk", 0);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(kLow))->u16ShortId, 0x0c0d);
    EXPECT_STREQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(kLow))->au8DevDid, "velk.abcdef");
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(kLow))->u32ModelKey, 11u);

    // A device that joins again keeps its strings in the recreated file too.
    ASSERT_EQ(join(kPlug, 0x2b3c, "velk.plug"), 0);
    EXPECT_NE(read("158d0001a2b3c4.data").find("\"value\":\"kitchen \\\"plug\\\"\""), std::string::npos);
    EXPECT_NE(read("158d0001a2b3c4.data").find("\"value\":\"0x10e1e2e3e4e5e6e7e8e9eaebecedeeeff0\""), std::string::npos);
    restart();
    expectPlugValues(kPlug, "kitchen \"plug\"", 1);
    EXPECT_EQ(ostrel_test::Found(ZDEV_psDeviceFindByMac(kPlug))->u16ShortId, 0x2b3c);
}

TEST_F(DeviceFilesTest, DeviceFileLoadRules)
{
    write("device.info",
          "{\"devInfo\":["
          "{\"mac\":\"0x1\",\"shortId\":\"0x0001\",\"model\":\"velk.kind\",\"did\":\"velk.1\",\"status\":1,"
          "\"devType\":0,\"stdFlag\":1},"
          "{\"mac\":\"0x2\",\"shortId\":\"0x0002\",\"manuCode\":\"0x4447\",\"model\":\"velk.plug\",\"did\":\"velk.2\","
          "\"devType\":0,\"devID\":7,\"status\":1},"
          "{\"mac\":\"0x0\",\"model\":\"velk.kind\",\"did\":\"velk.0x\"},"
          "{\"mac\":\"0x3\",\"did\":\"velk.3\"},"
          "{\"mac\":\"0x4\",\"model\":\"velk.kind\"},"
          "{\"mac\":\"0x5\",\"shortId\":\"0x0005\",\"model\":\"tesko.lock\",\"did\":\"velk.5\",\"devType\":2},"
          "{\"mac\":\"0x1\",\"model\":\"velk.kind.v2\",\"did\":\"velk.1b\"}]}");
    const std::string before = read("device.info");
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(ZDEV_u16GetDeviceNum(), 3);  // 0x1, 0x2, 0x5; invalid and repeated entries skipped

    ZDEV_tsDevObject *a = ZDEV_psDeviceFindByMac(1);
    EXPECT_EQ(a->u16ManufacturerCode, 0x115F);  // no "manuCode": the maker's
    EXPECT_EQ(a->u8DevStatus, 1);
    EXPECT_EQ(a->u16OfflineTime, ZDEV_OFFLINE_THRESHOLD_CLASS0);
    EXPECT_EQ(a->iStdFlag, 1);
    EXPECT_EQ(a->u32ModelKey, ZDEV_MODEL_KEY_UNKNOWN);
    EXPECT_STREQ(a->au8ModelId, "velk.kind");

    ZDEV_tsDevObject *b = ZDEV_psDeviceFindByMac(2);
    EXPECT_EQ(b->iDeviceType, 1);  // the model table beats the file
    EXPECT_EQ(b->u16DeviceID, 0x0051);
    EXPECT_EQ(b->u32ModelKey, 11u);
    EXPECT_EQ(b->u16ManufacturerCode, 0x4447);
    EXPECT_EQ(b->u16OfflineTime, ZDEV_OFFLINE_THRESHOLD_OTHER);

    ZDEV_tsDevObject *t = ZDEV_psDeviceFindByMac(5);
    EXPECT_EQ(t->u32ModelKey, ZDEV_MODEL_KEY_TESKO);
    EXPECT_EQ(t->u16DeviceID, 0xFFF0);
    EXPECT_EQ(read("device.info"), before);  // loading never rewrites the file
    EXPECT_EQ(read("2.data").substr(0, 20), "{\"attributeValue\":[{");  // missing file recreated
}

TEST_F(DeviceFilesTest, UpdateMovesTheEntryToTheEnd)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(0xA, 0x000A, "velk.kind"), 0);
    ASSERT_EQ(join(0xB, 0x000B, "velk.kind"), 0);
    ZDEV_tsDevObject *a = ZDEV_psDeviceFindByMac(0xA);
    a->u8HardVer = 3;
    ZDEV_iDevInfoFlashDeviveUpdate(a);
    ZDEV_iDevInfoFlashDeviveUpdate(a);
    std::string text = read("device.info");
    EXPECT_EQ(devInfoCount(text, "0xa"), 1);
    EXPECT_LT(text.find("\"0xb\""), text.find("\"0xa\""));
    EXPECT_NE(text.find("\"hardVer\":3"), std::string::npos);
    EXPECT_EQ(ZDEV_iDevInfoFlashDeviveUpdate(nullptr), -1);
}

// Repairs of the device file never drop the devices the registry holds.
TEST_F(DeviceFilesTest, DamagedOrEmptyDeviceFileKeepsListedDevices)
{
    const char *damaged[] = {"", "{\"devInfo\":[{\"mac\":\"0xa\",", "{\"other\":1}", "[1,2]", "{\"devInfo\":5}"};
    for (const char *text : damaged) {
        SCOPED_TRACE(text);
        ZDEV_iDeviceObjectClean();
        ZDEV_iDeviceObjectInit();
        ASSERT_EQ(join(0xA, 0x000A, "velk.kind"), 0);
        ASSERT_EQ(join(0xB, 0x000B, "velk.kind"), 0);
        ASSERT_EQ(join(0xC, 0x000C, "velk.kind"), 0);
        write("device.info", text);
        ZDEV_tsDevObject *b = ZDEV_psDeviceFindByMac(0xB);
        b->u8HardVer = 9;
        EXPECT_EQ(ZDEV_iDevInfoFlashDeviveUpdate(b), 0);
        std::string after = read("device.info");
        for (const char *mac : {"0xa", "0xb", "0xc"}) {
            EXPECT_EQ(devInfoCount(after, mac), 1) << mac << " in " << after;
        }
        write("device.info", text);
        ZCL_tsAddress addr = {ZCL_ADDR_MODE_IEEE, 0xC};
        EXPECT_EQ(ZDEV_iDeviceObjectRemove(addr), 0);
        after = read("device.info");
        EXPECT_EQ(devInfoCount(after, "0xa"), 1) << after;
        EXPECT_EQ(devInfoCount(after, "0xb"), 1) << after;
        EXPECT_EQ(devInfoCount(after, "0xc"), 0) << after;
        ASSERT_NE(storage_entry_list_query_string("delDevices", "mac", "0xc"), nullptr);
    }
}

TEST_F(DeviceFilesTest, DamagedDeviceFileAtStartIsLeftAlone)
{
    write("device.info", "{\"devInfo\":[{\"mac\":");
    EXPECT_EQ(ZDEV_iDeviceInfoLoad(), -1);
    ZDEV_iDeviceObjectInit();
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
    EXPECT_EQ(read("device.info"), "{\"devInfo\":[{\"mac\":");
}

TEST_F(DeviceFilesTest, RemovedDevicesListKeepsTheNewestEntry)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kLow, 0x0001, "velk.kind"), 0);
    ASSERT_EQ(ZDEV_iDeviceObjectLeave(entry(kLow)), 0);
    ASSERT_EQ(join(kLow, 0x0002, "velk.kind"), 0);  // joining again drops it from "delDevices"
    cJSON *del = storage_entry_get_itemObject("delDevices");
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(del), 0);
    // An old entry for the same MAC is replaced by the newest.
    cJSON *old = cJSON_Parse("{\"mac\":\"0xabcdef\",\"shortId\":\"0x0001\"}");
    storage_entry_list_add("delDevices", old);
    cJSON_Delete(old);
    cJSON *net = cJSON_Parse("{\"mac\":\"0xabcdef\",\"shortId\":\"0x0002\",\"DeviceType\":0}");
    storage_entry_list_add("GwNetStatus", net);
    cJSON_Delete(net);
    ZCL_tsAddress addr = {ZCL_ADDR_MODE_SHORT, 0x0002};
    write("device.info", "{\"devInfo\":[]}");  // its entry was never written: the registry's goes
    ASSERT_EQ(ZDEV_iDeviceObjectRemove(addr), 0);
    del = storage_entry_get_itemObject("delDevices");
    ASSERT_EQ(cJSON_GetArraySize(del), 1);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(del, 0), "shortId")), "0x0002");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetArrayItem(del, 0), "model")), "velk.kind");
    EXPECT_EQ(cJSON_GetArraySize(storage_entry_get_itemObject("GwNetStatus")), 0);
    EXPECT_NE(read("ostrel.info").find("\"delDevices\":[{\"mac\":\"0xabcdef\""), std::string::npos);
    EXPECT_FALSE(exists("abcdef.data"));
}

TEST_F(DeviceFilesTest, AttributeFileRules)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    ZDEV_tsDevObject *o = entry(kPlug)->psDevObject;
    ZCL_tsDevAttribute *l = entry(kPlug)->psAttributeList;

    // Not stored: nothing written. No file: -1.
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0000, 0x0001, 1, 7)), 0);
    EXPECT_EQ(read("158d0001a2b3c4.data").find("0x0001"), std::string::npos);
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, nullptr), -1);
    ASSERT_EQ(ZDEV_iDeviceAttributeFlashRemove(kPlug), 0);
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashRemove(kPlug), -1);
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0006, 0x0000, 1, 1)), -1);
    EXPECT_FALSE(exists("158d0001a2b3c4.data"));

    // A damaged file stays as it is until the device joins again.
    write("158d0001a2b3c4.data", "{\"attributeValue\":[");
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0006, 0x0000, 1, 0)), -1);
    EXPECT_EQ(ZDEV_iDeviceAttributeLoad(entry(kPlug)), -1);
    EXPECT_EQ(read("158d0001a2b3c4.data"), "{\"attributeValue\":[");
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    EXPECT_EQ(read("158d0001a2b3c4.data").substr(0, 20), "{\"attributeValue\":[{");

    // Values of other types and extreme numbers read back as stored.
    write("158d0001a2b3c4.data",
          "{\"attributeValue\":["
          "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":-1},"
          "{\"cluster\":\"0x0702\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x25\",\"value\":\"0xffffffffffff\"},"
          "{\"cluster\":\"0x000c\",\"attribute\":\"0x0055\",\"ep\":1,\"dataType\":\"0x39\",\"value\":\"oops\"},"
          "{\"cluster\":\"0x0000\",\"attribute\":\"0x0005\",\"ep\":1,\"dataType\":\"0x42\",\"value\":17},"
          "{\"cluster\":\"0xfcc0\",\"attribute\":\"0xcda0\",\"ep\":1,\"dataType\":\"0x41\",\"value\":\"0x09aabb\"},"
          "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":2,\"dataType\":\"0x10\",\"value\":5}]}");
    ZDEV_psDevAttributeSetFloat(l, 0x000C, 0x0055, 1, 3.5f);
    EXPECT_EQ(ZDEV_iDeviceAttributeLoad(entry(kPlug)), 0);
    EXPECT_EQ(attr(kPlug, 0x0006, 0x0000)->uValue.u32Value, 0xFFFFFFFFu);
    EXPECT_EQ(attr(kPlug, 0x0702, 0x0000)->uValue.u64Value, 0xFFFFFFFFFFFFull);
    EXPECT_EQ(attr(kPlug, 0x000C, 0x0055)->uValue.fValue, 3.5f);       // wrong form: unchanged
    EXPECT_EQ(attr(kPlug, 0x0000, 0x0005)->uValue.sArray.u8Length, 0);  // wrong form: unchanged (empty)
    ZCL_tsDevAttribute *k = attr(kPlug, 0xFCC0, 0xCDA0);
    EXPECT_EQ(k->uValue.sArray.u8Length, 3);  // length byte 9 but only 3 bytes given
    EXPECT_EQ(k->uValue.sArray.pu8Data[2], 0xBB);

    // A value JSON cannot hold keeps the file readable.
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetFloat(l, 0x000C, 0x0055, 1, NAN)), 0);
    EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0006, 0x0000, 1, 1)), 0);
    EXPECT_NE(read("158d0001a2b3c4.data").find("\"dataType\":\"0x39\",\"value\":null"), std::string::npos);
}

TEST_F(DeviceFilesTest, LargeAttributeFileLoadsInFull)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    // Pad the document past 2047 bytes with items of attributes the device does not have.
    std::string text = "{\"attributeValue\":[";
    for (int i = 0; i < 40; ++i) {
        text += "{\"cluster\":\"0x0b04\",\"attribute\":\"0x05" + std::to_string(10 + i) +
                "\",\"ep\":1,\"dataType\":\"0x21\",\"value\":12345},";
    }
    text += "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":1}]}";
    ASSERT_GT(text.size(), 2047u);
    write("158d0001a2b3c4.data", text);
    restart();
    EXPECT_EQ(attr(kPlug, 0x0006, 0x0000)->uValue.u32Value, 1u);

    // Beyond the cap the file counts as damaged and the defaults stay.
    std::string huge = "{\"attributeValue\":[" + std::string(ZDEV_ATTRIBUTE_READ_MAX, ' ') +
                       "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":1}]}";
    write("158d0001a2b3c4.data", huge);
    restart();
    EXPECT_EQ(attr(kPlug, 0x0006, 0x0000)->uValue.u32Value, 0u);
}

TEST_F(DeviceFilesTest, UnknownModelRebuildsItsNodesFromTheFile)
{
    write("device.info",
          "{\"devInfo\":[{\"mac\":\"0x77\",\"shortId\":\"0x0077\",\"model\":\"velk.kind\",\"did\":\"velk.77\"}]}");
    write("77.data",
          "{\"attributeValue\":["
          "{\"cluster\":\"0x0702\",\"attribute\":\"0x0000\",\"ep\":2,\"dataType\":\"0x25\",\"value\":\"0x1234567890\"},"
          "{\"cluster\":\"0x0000\",\"attribute\":\"0x0005\",\"ep\":1,\"dataType\":\"0x42\",\"value\":\"meter\"},"
          "{\"cluster\":\"0x0b04\",\"attribute\":\"0x0505\",\"ep\":1,\"dataType\":\"0x21\",\"value\":230}]}");
    ZDEV_iDeviceObjectInit();
    ZCL_tsDevAttribute *l = entry(0x77)->psAttributeList;
    ZCL_tsDevAttribute *e = ZDEV_psDevAttributeFind(l, 0x0702, 0x0000, 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uValue.u64Value, 0x1234567890ull);
    EXPECT_EQ(e->u16Flags, 0x000F);
    ZCL_tsDevAttribute *s = ZDEV_psDevAttributeFind(l, 0x0000, 0x0005, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string((char *)s->uValue.sArray.pu8Data, s->uValue.sArray.u8Length), std::string("\x05meter"));
    EXPECT_EQ(ZDEV_psDevAttributeFind(l, 0x0b04, 0x0505, 1), nullptr);  // no data-info row: skipped
}

// A double of any size is written with all its digits and reads back unchanged; a number that no
// 32-bit value was written as leaves the node alone.
TEST_F(DeviceFilesTest, ExtremeNumbersReadBackOrAreRefused)
{
    write("device.info",
          "{\"devInfo\":[{\"mac\":\"0x77\",\"shortId\":\"0x0077\",\"model\":\"velk.kind\",\"did\":\"velk.77\"}]}");
    write("77.data",
          "{\"attributeValue\":["
          "{\"cluster\":\"0x000c\",\"attribute\":\"0x0056\",\"ep\":1,\"dataType\":\"0x3a\",\"value\":0},"
          "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":4294967297}]}");
    ZDEV_iDeviceObjectInit();
    EXPECT_EQ(attr(0x77, 0x0006, 0x0000)->uValue.u32Value, 0u);
    for (double d : {-1.7976931348623157e308, 1e300, 123456.5}) {
        SCOPED_TRACE(d);
        ZDEV_tsDevListItem *e = entry(0x77);
        ASSERT_EQ(ZDEV_iDeviceAttributeFlashSave(e->psDevObject,
                                                 ZDEV_psDevAttributeSetDouble(e->psAttributeList, 0x000C, 0x0056, 1, d)),
                  0);
        restart();
        EXPECT_EQ(attr(0x77, 0x000C, 0x0056)->uValue.dValue, d);
    }
}

// Received values by ZCL data type, as the stack hands them over (numbers most significant byte
// first in their field): the one-byte types other than the unsigned 8-bit integer are kept
// sign-extended, and the stored value reads back the same after a restart.
TEST_F(DeviceFilesTest, ReceivedValuesAreStoredByTheirType)
{
    write("device.info",
          "{\"devInfo\":[{\"mac\":\"0x77\",\"shortId\":\"0x0077\",\"model\":\"velk.kind\",\"did\":\"velk.77\"}]}");
    write("77.data",
          "{\"attributeValue\":["
          "{\"cluster\":\"0x000c\",\"attribute\":\"0x0056\",\"ep\":1,\"dataType\":\"0x3a\",\"value\":0},"
          "{\"cluster\":\"0x0006\",\"attribute\":\"0x0000\",\"ep\":1,\"dataType\":\"0x10\",\"value\":0}]}");
    ZDEV_iDeviceObjectInit();
    const ZCL_tsAttributeDataInfo number = {0x0000, 0x10, 1, 0};
    struct {
        uint8_t type;
        std::vector<uint8_t> bytes;
        uint32_t stored;
    } cases[] = {
        {0x28, {0xFF}, 0xFFFFFFFFu},  // signed 8-bit -1
        {0x20, {0xFF}, 255},          // unsigned 8-bit
        {0x08, {0x80}, 0xFFFFFF80u},
        {0x10, {0x80}, 0xFFFFFF80u},
        {0x18, {0x80}, 0xFFFFFF80u},
        {0x28, {0x80}, 0xFFFFFF80u},
        {0x30, {0x80}, 0xFFFFFF80u},
        {0x30, {0x7F}, 0x7F},
        {0x10, {0x01}, 1},
        {0x21, {0xFF, 0xFE}, 0xFFFE},               // 16 bits stay unsigned
        {0x22, {0x00, 0x01, 0x02, 0x03}, 0x010203},  // 24 bits in their 4-byte field
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << (int)c.type << " first byte 0x" << (int)c.bytes[0]);
        ASSERT_EQ(ZSDEV_iDevAttributeSave(entry(0x77), &number, 0x0006, 1, c.type, c.bytes.data()), 0);
        EXPECT_EQ(attr(0x77, 0x0006, 0x0000)->uValue.u32Value, c.stored);
        restart();
        EXPECT_EQ(attr(0x77, 0x0006, 0x0000)->uValue.u32Value, c.stored);
    }
    const ZCL_tsAttributeDataInfo dbl = {0x0056, 0x3A, 8, 0};
    const uint8_t one[] = {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_EQ(ZSDEV_iDevAttributeSave(entry(0x77), &dbl, 0x000C, 1, 0x3A, one), 0);
    EXPECT_EQ(attr(0x77, 0x000C, 0x0056)->uValue.dValue, 1.0);
}

// A file that exists but cannot be read (access rights, I/O errors) is not an empty file: start-up
// must neither write the empty document over the device file nor recreate an attribute file.
TEST_F(DeviceFilesTest, UnreadableFilesAreNeverReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the start-up as another user";
    }
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    setPlugValues(kPlug, "hall", 1);
    chmod(dir_.c_str(), 0777);  // the directory stays writable: only the file cannot be read
    for (const char *name : {"device.info", "158d0001a2b3c4.data"}) {
        SCOPED_TRACE(name);
        const std::string before = read(name);
        chmod(path(name).c_str(), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {  // root reads every file: the start-up runs as an unprivileged user
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(77);
            }
            restart();
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        chmod(path(name).c_str(), 0644);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "cannot change to another user here";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(read(name), before);
        write(name, before);
    }
}

TEST_F(DeviceFilesTest, MacFormsAndFastJoinList)
{
    ZDEV_iDeviceObjectInit();
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFlashSave(kLow, "83FED3407A939723A5C639B26916D505C3B5"), 0);
    std::string text = read("fastJoindev.info");
    EXPECT_EQ(text, "{\"fastJoindev\":[{\"mac\":\"0x0000000000abcdef\"}]}");  // no install code
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(kLow), 1);
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(kPlug), 0);
    EXPECT_EQ(ZDEV_psGetDevFastJoinInfoShortID(kLow), 0);
    EXPECT_EQ(ZDEV_iDevFastJoinInfoUpdata(kLow, 0x1111), 0);
    EXPECT_EQ(ZDEV_iDevFastJoinInfoUpdata(kLow, 0x2222), 0);
    EXPECT_EQ(ZDEV_psGetDevFastJoinInfoShortID(kLow), 0x2222);
    EXPECT_EQ(read("fastJoindev.info"), "{\"fastJoindev\":[{\"mac\":\"0x0000000000abcdef\",\"shortId\":8738}]}");
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFlashSave(kLow, "x"), 0);  // saved again: one entry
    EXPECT_EQ(read("fastJoindev.info"), "{\"fastJoindev\":[{\"mac\":\"0x0000000000abcdef\"}]}");

    // The join completes: the entry goes; device file and attribute file drop the leading zeros.
    ASSERT_EQ(join(kLow, 0x2222, "velk.kind"), 0);
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(kLow), 0);
    EXPECT_NE(read("device.info").find("\"mac\":\"0xabcdef\""), std::string::npos);
    EXPECT_TRUE(exists("abcdef.data"));

    // A damaged fast-join file is replaced by the empty document with the new entry.
    write("fastJoindev.info", "{\"fastJoindev\":");
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(kLow), 0);
    EXPECT_EQ(ZDEV_iDevFastJoinInfoFlashSave(kPlug, nullptr), 0);
    EXPECT_EQ(read("fastJoindev.info"), "{\"fastJoindev\":[{\"mac\":\"0x00158d0001a2b3c4\"}]}");
}

TEST_F(DeviceFilesTest, ObjectNameRecords)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kLow, 0x0bcd, "velk.kind"), 0);
    ZSDEV_tsVelkDevObjectName rec = {};
    ZSDEV_tsVelkObjectName n1 = {}, n2 = {};
    rec.u64MacAddr = kLow;
    rec.u16ShortId = 0x0bcd;
    rec.u16OnePacketLen = 6;
    rec.u8ItemNum = 2;
    rec.sObjectNameList = &n1;
    n1 = {8, 1, 0x21, 16, 0x0055, 0x0101, &n2};
    n2 = {2, 3, 0x10, 1, 0x0056, 0, nullptr};
    EXPECT_EQ(ZDEV_iDevObjectInfoFlashSave(&rec), 0);
    EXPECT_EQ(ZDEV_iDevObjectInfoFlashSave(&rec), 0);
    const std::string expected =
        "{\"deviceObjectInfo\":[{\"mac\":\"0x0000000000abcdef\",\"shortId\":\"0x0bcd\",\"onepacketLen\":\"0x0006\","
        "\"ItemNum\":[{\"objType\":8,\"objID\":1,\"dataType\":33,\"bitSize\":16,\"bacnetPropertyId\":85,"
        "\"devPropertyId\":257},{\"objType\":2,\"objID\":3,\"dataType\":16,\"bitSize\":1,\"bacnetPropertyId\":86,"
        "\"devPropertyId\":0}]}]}";
    EXPECT_EQ(read("deviceObject.info"), expected);

    rec.u8ItemNum = 3;  // more than the list holds
    EXPECT_EQ(ZDEV_iDevObjectInfoFlashSave(&rec), -1);
    rec.u8ItemNum = 0;
    EXPECT_EQ(ZDEV_iDevObjectInfoFlashSave(&rec), -1);
    EXPECT_EQ(read("deviceObject.info"), expected);

    restart();
    ZSDEV_tsVelkDevObjectName *loaded = ZSDEV_psVelkDevObjectNameFind(kLow);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->u8ItemNum, 2);
    EXPECT_EQ(loaded->u16OnePacketLen, 6);
    ASSERT_NE(loaded->sObjectNameList, nullptr);
    EXPECT_EQ(loaded->sObjectNameList->u16DevPropertyId, 0x0101);
    EXPECT_EQ(loaded->sObjectNameList->psNext->u8DataType, 0x10);

    // Removing the device removes its record from the file and from memory.
    ASSERT_EQ(ZDEV_iDeviceObjectLeave(entry(kLow)), 0);
    EXPECT_EQ(ZSDEV_psVelkDevObjectNameFind(kLow), nullptr);
    EXPECT_EQ(read("deviceObject.info"), "{\"deviceObjectInfo\":[]}");
}

// A write that fails (here: the file-size limit, as a full storage would) keeps the old file whole.
TEST_F(DeviceFilesTest, FailedWriteKeepsTheOldFile)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(0xA, 0x000A, "velk.kind"), 0);
    const std::string before = read("device.info");
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {64, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    int ret = join(0xB, 0x000B, "velk.kind");
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(ret, 0);  // the device is registered; the file is written again at the next change
    EXPECT_EQ(read("device.info"), before);
    for (const std::string &f : files()) {
        EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
    }
    ZDEV_tsDevObject *b = ZDEV_psDeviceFindByMac(0xB);
    ASSERT_EQ(ZDEV_iDevInfoFlashDeviveUpdate(b), 0);
    EXPECT_EQ(devInfoCount(read("device.info"), "0xb"), 1);
}

// A write cut short by a crash leaves the old file and a temporary file: the next start loads the
// old file and clears the leftover.
TEST_F(DeviceFilesTest, CrashDuringWriteLeavesTheOldFile)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(0xA, 0x000A, "velk.kind"), 0);
    ASSERT_EQ(join(0xB, 0x000B, "velk.kind"), 0);
    write("device.info.tmpQ1w2E3", "{\"devInfo\":[{\"mac\":\"0x");  // the half-written new version
    write("notes.tmp", "kept");
    restart();
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 2);
    EXPECT_FALSE(exists("device.info.tmpQ1w2E3"));
    EXPECT_TRUE(exists("notes.tmp"));
}

// Mutated device and attribute files never crash the loaders, and every device they load is sound.
TEST_F(DeviceFilesTest, MutatedFilesLoadSafely)
{
    ZDEV_iDeviceObjectInit();
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    ASSERT_EQ(join(kLow, 0x0c0d, "velk.kind"), 0);
    setPlugValues(kPlug, "a name of some length", 1);
    const std::string devInfo = read("device.info");
    const std::string attrs = read("158d0001a2b3c4.data");
    const std::string objects =
        "{\"deviceObjectInfo\":[{\"mac\":\"0x0000000000abcdef\",\"shortId\":\"0x0bcd\",\"onepacketLen\":\"0x0006\","
        "\"ItemNum\":[{\"objType\":8,\"objID\":1,\"dataType\":33,\"bitSize\":16}]}]}";
    std::mt19937 rng(12345);
    const char tokens[] = "{}[]\":,0x-9aZ\\ ";
    auto mutate = [&](std::string t) {
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits && !t.empty(); ++e) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0: t[at] = tokens[rng() % (sizeof(tokens) - 1)]; break;
            case 1: t.erase(at, 1 + rng() % 8); break;
            default: t.insert(at, std::string(1 + rng() % 3, tokens[rng() % (sizeof(tokens) - 1)])); break;
            }
        }
        return t;
    };
    for (int round = 0; round < 150; ++round) {
        write("device.info", mutate(devInfo));
        write("158d0001a2b3c4.data", mutate(attrs));
        write("deviceObject.info", mutate(objects));
        restart();
        ASSERT_LE(ZDEV_u16GetDeviceNum(), 2);
        for (ZDEV_tsDevListItem *e = ZDEV_psGetDeviceListHead(); e; e = e->next) {
            EXPECT_NE(e->psDevObject->u64MacAddr, 0u);
            EXPECT_NE(e->psDevObject->au8DevDid[0], '\0');
            for (ZCL_tsDevAttribute *a = e->psAttributeList; a; a = a->psNext) {
                if (ZCL_bIsStringType(a->u8DataType)) {
                    EXPECT_LE(a->uValue.sArray.u8Length, a->uValue.sArray.u8Capacity);
                }
            }
        }
    }
}

// An attribute without its data-type record fails the device's attribute list, and with it the
// join: nothing is listed and no file names the device.
TEST_F(DeviceFilesTest, AttributeWithoutDataTypeRecordRefusesTheJoin)
{
    EXPECT_EQ(join(0x4020A, 0x4202, "velk.sensor_magnet"), -1);
    EXPECT_EQ(ZDEV_u16GetDeviceNum(), 0);
    EXPECT_EQ(ZDEV_psDeviceFindByMac(0x4020A), nullptr);
    EXPECT_FALSE(exists("4020a.data"));
    EXPECT_EQ(read("device.info").find("4020a"), std::string::npos);
}

// A file is read whole only up to its buffer less the terminating NUL: "fastJoindev.info" of 4095
// bytes is read, one of 4096 is damaged and taken as empty.
TEST_F(DeviceFilesTest, FileOneByteOverItsBufferIsDamaged)
{
    const std::string doc = "{\"fastJoindev\":[{\"mac\":\"0x00158d0001a2b3c4\"}]}";
    for (size_t size : {4095u, 4096u}) {
        write("fastJoindev.info", doc + std::string(size - doc.size(), ' '));
        EXPECT_EQ(ZDEV_iDevFastJoinInfoFind(kPlug), size == 4095u ? 1 : 0) << size;
    }
}

// An attribute file that is missing or lacks its array takes no stored value; at start-up a
// missing one is made from the device's nodes (and the load says -1), one without its array is
// left as it is (0).
TEST_F(DeviceFilesTest, AttributeFileMissingOrWithoutItsArray)
{
    ASSERT_EQ(join(kPlug, 0x1a2b, "velk.plug"), 0);
    ZDEV_tsDevObject *o = entry(kPlug)->psDevObject;
    ZCL_tsDevAttribute *l = entry(kPlug)->psAttributeList;
    const std::string name = "158d0001a2b3c4.data";
    struct Case {
        const char *content;  // none: no file
        int load;
        const char *after;
    } cases[] = {
        {nullptr, -1, "{\"attributeValue\":[{"},
        {"{\"other\":[]}", 0, "{\"other\":[]}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        ZDEV_iDeviceAttributeFlashRemove(kPlug);
        if (c.content) write(name, c.content);
        EXPECT_EQ(ZDEV_iDeviceAttributeFlashSave(o, ZDEV_psDevAttributeSetU32(l, 0x0006, 0x0000, 1, 1)), -1);
        EXPECT_EQ(exists(name), c.content != nullptr);
        EXPECT_EQ(ZDEV_iDeviceAttributeLoad(entry(kPlug)), c.load);
        EXPECT_EQ(read(name).substr(0, strlen(c.after)), c.after);
    }
}

}  // namespace
