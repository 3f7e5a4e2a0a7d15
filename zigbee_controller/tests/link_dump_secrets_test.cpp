// Raw byte dumps of the NXP link and the ZCL core: the frames that write, read back or report a
// lock's codes or its key exchange's random values are dumped with the value masked (the length
// kept), in the log and in the debug mirror alike; every other frame keeps its bytes readable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/device.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_msg.h"
#include "file_store.h"
#include "handlers/lock.h"
#include "links/silabs/silabs_link.h"
#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zlog.h"
#include "testing/support/temp_dir.h"
#include "ztimer.h"

namespace link_dump_secrets_test {

using Bytes = std::vector<uint8_t>;

namespace {

uint64_t g_now;
uint64_t fake_clock() { return g_now; }

std::vector<std::string> g_reported;
void byte_reporter(const char *text) { g_reported.push_back(text); }

std::vector<std::string> g_hostCommands;  // command lists published to the Silicon Labs host
void host_publish(const char *, const char *text) { g_hostCommands.push_back(text); }

// Distinctive value bytes: the secret's and an ordinary attribute's.
const Bytes kSecret = {0xA7, 0xB8, 0xC9, 0xDA, 0xEB, 0xFC};
const Bytes kPlain = {0x5A, 0x6B, 0x7C, 0x8D};

std::string hex_run(const Bytes &b, size_t from, size_t n)
{
    std::string s;
    char h[4];
    for (size_t i = from; i < from + n && i < b.size(); i++) {
        snprintf(h, sizeof h, "%02x ", b[i]);
        s += h;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// No run of two value bytes of the secret appears in the text.
void expect_no_secret(const std::string &text)
{
    for (size_t i = 0; i + 1 < kSecret.size(); i++) {
        EXPECT_EQ(text.find(hex_run(kSecret, i, 2)), std::string::npos) << hex_run(kSecret, i, 2) << "\n" << text;
    }
}

class LinkDumpSecrets : public ::testing::Test {
protected:
    int sv_[2] = {-1, -1};
    int savedErr_ = -1;
    char path_[32] = "/tmp/dump_log_XXXXXX";
    int logFd_ = -1;
    std::string dir_;

    void SetUp() override
    {
        // The device registry writes its files here.
        dir_ = test_support::MakeTempDir("link_dump");
        ASSERT_FALSE(dir_.empty());
        ZFLS_vSetDataPath(dir_.c_str());
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fcntl(sv_[1], F_SETFL, O_NONBLOCK);
        g_now = 1000000;
        ZTIMER_vSetClock(fake_clock);
        ZNXP_vResetForTest(sv_[0]);
        ZCL_tsPort port = {};
        port.psLink = &ZNXP_sLinkOps;
        ZCL_vSetPort(&port);
        ZLOG_vSetSecretAttributeCheck(ZdevLock_bSecretAttribute);
        g_reported.clear();
        // The log (standard error) at debug level goes to a file; the debug status is on so the
        // dumps are mirrored north too.
        fflush(stderr);
        savedErr_ = dup(2);
        logFd_ = mkstemp(path_);
        ASSERT_GE(logFd_, 0);
        dup2(logFd_, 2);
        log_output_set(ZLOG_DEST_STDERR, 0, nullptr);
        log_output_level_set(7);
        ZLOG_vSetByteReporter(byte_reporter);
        ZLOG_pcGetOfflineCtl()->u8DebugStatus = 1;
    }

    void TearDown() override
    {
        restore_stderr();
        unlink(path_);
        ZLOG_pcGetOfflineCtl()->u8DebugStatus = 0;
        ZLOG_vSetByteReporter(nullptr);
        ZLOG_vSetSecretAttributeCheck(nullptr);
        log_output_level_set(3);
        ZCL_vSetPort(nullptr);
        ZNXP_vResetForTest(-1);
        ZTIMER_vClearAll();
        ZTIMER_vSetClock(nullptr);
        close(sv_[0]);
        close(sv_[1]);
        test_support::RemoveTree(dir_);
    }

    void restore_stderr()
    {
        if (savedErr_ < 0) return;
        fflush(stderr);
        dup2(savedErr_, 2);
        close(savedErr_);
        close(logFd_);
        savedErr_ = -1;
    }

    // The captured log so far (stderr goes back to the terminal).
    std::string log()
    {
        restore_stderr();
        std::ifstream f(path_);
        std::stringstream ss;
        ss << f.rdbuf();
        if (getenv("DUMP_SHOW_LOG")) fputs(ss.str().c_str(), stdout);
        return ss.str();
    }

    std::string reported()
    {
        std::string s;
        for (const auto &r : g_reported) s += r + "\n";
        return s;
    }

    // A frame as the coordinator sends it, handed to the link in two reads so the raw read dump
    // also masks a frame that arrives split.
    void receive(uint16_t type, const Bytes &payload)
    {
        uint8_t f[ZNXP_FRAME_MAX];
        int n = ZNXP_iFrameEncode(type, payload.data(), (uint16_t)payload.size(), f, sizeof f);
        ASSERT_GT(n, 14);
        ZNXP_vRecvBytes(f, 14);
        ZNXP_vRecvBytes(f + 14, (size_t)n - 14);
    }
};

}  // namespace

TEST_F(LinkDumpSecrets, LockSecretWritesAreMaskedOrdinaryWritesKeepTheirBytes)
{
    ZCL_tsAddress a = {ZCL_ADDR_MODE_SHORT, 0x1234};
    // The key exchange's random text (a character string: its length byte, then the text) and an
    // ordinary attribute of the same cluster.
    Bytes text = {(uint8_t)kSecret.size()};
    text.insert(text.end(), kSecret.begin(), kSecret.end());
    ASSERT_EQ(ZclGeneralCmd_iWriteAttributeCmd(a, 0x0101, 0xFFFA, 1, 0x115F, 0x42, text.data(), text.size(), nullptr),
              0);
    ASSERT_EQ(ZclGeneralCmd_iWriteAttributeCmd(a, 0x0101, 0xFF02, 1, 0x115F, 0x42,
                                               Bytes{4, 0x5A, 0x6B, 0x7C, 0x8D}.data(), 5, nullptr),
              0);
    // What went to the coordinator is untouched.
    uint8_t buf[1024];
    ssize_t n = read(sv_[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string wire(reinterpret_cast<char *>(buf), (size_t)n);
    EXPECT_NE(wire.find(std::string(kSecret.begin(), kSecret.end())), std::string::npos);

    std::string l = log();
    EXPECT_NE(l.find("SEND TYPE[0x0110]"), std::string::npos) << l;
    EXPECT_NE(l.find("write_value len:7,data:** ** ** ** ** ** **"), std::string::npos) << l;
    EXPECT_NE(l.find("UART WRITE"), std::string::npos) << l;
    expect_no_secret(l);
    expect_no_secret(reported());
    // The ordinary write shows its value in every dump, the mirrored one included.
    EXPECT_NE(l.find("write_value len:5,data:04 " + hex_run(kPlain, 0, 4)), std::string::npos) << l;
    // The mirror gets the secret frame's dump masked, its header and length kept (the ordinary
    // write waits in the send queue behind it).
    bool bMaskedMirror = false;
    for (const auto &r : g_reported) {
        if (r.find("SEND TYPE[0x0110] len:22,") != std::string::npos && r.find("01 01") != std::string::npos &&
            r.find("42 ff fa ** ** ** ** ** ** ** ") != std::string::npos) {
            bMaskedMirror = true;
        }
    }
    EXPECT_TRUE(bMaskedMirror) << reported();
}

TEST_F(LinkDumpSecrets, SecretValuesInEveryZclFrameFormAreMasked)
{
    // Each form carries a lock's secret attribute at its layout's place; the same frame naming an
    // ordinary attribute shows its bytes.
    struct Case {
        const char *title;
        bool send;
        uint16_t type;
        Bytes head;  // everything before the value, with the attribute at 0xFFFF as a placeholder
        size_t clusterAt, attrAt;
    };
    const Case cases[] = {
        {"write", true, ZNXP_MSG_WRITE_ATTR, {2, 0x12, 0x34, 1, 1, 0x01, 0x01, 0, 1, 0x11, 0x5F, 1, 0x23, 0, 0}, 5, 13},
        {"write resent", true, ZNXP_MSG_WRITE_ATTR_RETRANS,
         {2, 0x12, 0x34, 0x42, 1, 1, 0x01, 0x01, 0, 1, 0x11, 0x5F, 1, 0x23, 0, 0}, 6, 14},
        {"read response", false, ZNXP_MSG_READ_ATTR_RSP, {0x42, 0x12, 0x34, 1, 0x01, 0x01, 0, 0, 0, 0x23}, 4, 6},
        {"report", false, ZNXP_MSG_REPORT_ATTR, {0x42, 0x12, 0x34, 1, 0x07, 0x01, 0x01, 0, 0, 0x23}, 5, 7},
    };
    const struct {
        uint16_t attr;
        bool secret;
    } attrs[] = {{0xFFFB, true}, {0xFFAB, true}, {0xFFAA, true}, {0xFFF1, false}};
    std::vector<std::string> plainDumps;
    for (const Case &c : cases) {
        for (const auto &at : attrs) {
            Bytes p = c.head;
            p[c.attrAt] = (uint8_t)(at.attr >> 8);
            p[c.attrAt + 1] = (uint8_t)at.attr;
            const Bytes &value = at.secret ? kSecret : kPlain;
            p.insert(p.end(), value.begin(), value.end());
            if (c.type == ZNXP_MSG_REPORT_ATTR) p.push_back(0xC0);  // the LQI
            if (c.send) {
                ZNXP_iUartFrameWrite(c.type, p.data(), (uint16_t)p.size());
            } else {
                receive(c.type, p);
            }
            if (!at.secret) plainDumps.push_back(hex_run(p, 0, p.size()));
        }
    }
    std::string l = log();
    expect_no_secret(l);
    expect_no_secret(reported());
    for (const std::string &d : plainDumps) {
        EXPECT_NE(l.find(d), std::string::npos) << d << "\n" << l;
        EXPECT_NE(reported().find(d), std::string::npos) << d;
    }
    // A secret attribute of another cluster is not a lock's: readable.
    EXPECT_EQ(ZdevLock_bSecretAttribute(0x0006, 0xFFFA), false);
    EXPECT_EQ(ZdevLock_bSecretAttribute(0x0101, 0xFFFA), true);
    EXPECT_EQ(ZdevLock_bSecretAttribute(0x0101, 0xFFFD), false);
}

TEST_F(LinkDumpSecrets, SiliconLabsHostCommandLogMasksLockSecretWrites)
{
    ZDEV_tsDevListItem *e = (ZDEV_tsDevListItem *)calloc(1, sizeof *e);
    e->psDevObject = (ZDEV_tsDevObject *)calloc(1, sizeof *e->psDevObject);
    e->psDevObject->u16ShortId = 0x1234;
    e->psDevObject->u64MacAddr = 0x00124B0001ABCDEFull;
    ZDEV_vDeviceListAdd(e);
    g_hostCommands.clear();
    ZSICL_vSetPublisher(host_publish);

    ZCL_tsZclHeader h = {};
    h.sAddress = {ZCL_ADDR_MODE_SHORT, 0x1234};
    h.u8DstEndpoint = 1;
    h.u16ClusterId = 0x0101;
    ZCL_tsGeneralCmd g;
    memset(&g, 0, sizeof g);
    g.psHeader = &h;
    g.u8Kind = ZCL_GENERAL_WRITE_ATTR;
    g.uPayload.sWrite.u8DataType = 0x42;
    // a user code, then an ordinary attribute of the same cluster
    Bytes code = {(uint8_t)kSecret.size()};
    code.insert(code.end(), kSecret.begin(), kSecret.end());
    g.uPayload.sWrite.u16AttributeId = 0xFFAB;
    g.uPayload.sWrite.u8ValueLength = (uint8_t)code.size();
    g.uPayload.sWrite.pu8Value = code.data();
    EXPECT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);
    const uint8_t plain[] = {4, 0x5A, 0x6B, 0x7C, 0x8D};
    g.uPayload.sWrite.u16AttributeId = 0xFF02;
    g.uPayload.sWrite.u8ValueLength = sizeof plain;
    g.uPayload.sWrite.pu8Value = plain;
    EXPECT_EQ(ZSICL_iZclSendGeneralCmdInstance(&g), 0);

    ZSICL_vSetPublisher(nullptr);
    ZDEV_vDeviceListEmpty();
    std::string l = log();
    // The host still gets the value; the log line does not.
    ASSERT_EQ(g_hostCommands.size(), 2u);
    EXPECT_NE(g_hostCommands[0].find("0xffab 0x42 {a7b8c9daebfc}"), std::string::npos) << g_hostCommands[0];
    EXPECT_EQ(l.find("a7b8c9"), std::string::npos) << l;
    EXPECT_NE(l.find(ZLOG_SECRET_MASK), std::string::npos) << l;
    EXPECT_NE(l.find("zcl global write 0x0101 0xff02 0x42 {5a6b7c8d}"), std::string::npos) << l;
}

}  // namespace link_dump_secrets_test
