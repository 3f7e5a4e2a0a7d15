// Fixture of the coordinator tests: a fresh data directory, the NXP link's send queue as the record
// of what the coordinator was sent, everything published north collected, a driven timer clock and
// local time, and a GPIO tree of the test's own (resets never touch the machine).
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_channel.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_nxp_msgs.h"
#include "coordinator/coordinator_property.h"
#include "coordinator/coordinator_tasks.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zdev_fixture.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"

namespace coor_test {

using Bytes = std::vector<uint8_t>;

// A reference to the clock behind the timers, so advance() moves their time by writing to it.
inline uint64_t &g_mono = ostrel_test::g_clock_ms;
inline uint32_t g_local = 1700000000;
inline std::vector<std::string> &g_north = ostrel_test::g_north_text;
// Counts exit requests, which the hook set in SetUp catches so that the test process goes on
// running.
inline int g_exits = 0;

// Holds its own copy of the payload, so it stays valid after the queue it was read from has been
// emptied.
struct Msg {
    uint16_t type;
    Bytes payload;
};

class CoordinatorTest : public ZdevTest {
protected:
    int devnull = -1;

    void SetUp() override
    {
        // The base goes first, because the steps below write into its data directory.
        ZdevTest::SetUp();
        log_output_level_set(0);
        devnull = open("/dev/null", O_WRONLY);
        // The link writes to /dev/null, so messages can be queued and inspected without a serial
        // port.
        ZNXP_vResetForTest(devnull);
        ostrel_test::clear_north();
        g_exits = 0;
        ZNXP_tsPort port = {};
        // The link's port and the BACnet hook are two ways north. Both end in the same collector,
        // so north_count() sees the texts of either.
        port.pfnPublishNorth = [](const char *pc) {
            ostrel_test::record_north(nullptr, pc, (int)strlen(pc));
            return 0;
        };
        ZNXP_vSetPort(&port);
        BACNET_vSetPublishHook(ostrel_test::record_north);
        ZCL_vSetPort(nullptr);
        ZDO_vSetPort(nullptr);
        ZCFG_psGetSettings()->u8Chip = ZCFG_CHIP_JN5189;
        g_local = 1700000000;
        ostrel_test::clock_start(1000);
        ZTIMER_vClearAll();
        ZCDEV_vSetLocalTimeSource([] { return g_local; });
        ZCDEV_vSetExitHook([](int) { g_exits++; });
        // The modules keep their state for the life of the process, so these resets stop counts,
        // timers and copies of an earlier test from reaching this one.
        ZCDEV_vCoordinatorReset();
        ZCDEV_vSetIllCfg(0, 0);
        ZCDEV_vSetVersionReport(0);
        ZCDEV_vChannelChoiceReset();
        ZCDEV_vSetDisableScan(0);
        ZCDEV_vBackupReset();
        ZCDEV_vTasksReset();
        ZWLH_vPacketRecordClear();
        ZCDEV_vPropertyHandlersInstall();
        ZCDEV_vNxpMessagesInstall();
        std::string g = dir_ + "/gpio";
        // The directory has to exist before the two files can be written into it.
        mkdir(g.c_str(), 0755);
        write("gpio/export", "");
        write("gpio/unexport", "");
        GPIO_vSetSysfsRoot(g.c_str());
        // Waits during a GPIO reset return at once, so a test takes no real time for them.
        GPIO_vSetSleeper([](uint32_t) {});
    }

    void TearDown() override
    {
        ZWLH_vPacketRecordClear();
        ostrel_test::clock_stop();
        ZCDEV_vSetLocalTimeSource(nullptr);
        ZCDEV_vSetExitHook(nullptr);
        ZCDEV_vBackupReset();
        ZCDEV_vTasksReset();
        BACNET_vSetPublishHook(nullptr);
        // Takes the descriptor away from the link before it is closed below, so that the link is
        // not left holding a closed one.
        ZNXP_vResetForTest(-1);
        ZNXP_vSetPort(nullptr);
        GPIO_vSetSysfsRoot(nullptr);
        GPIO_vSetSleeper(nullptr);
        close(devnull);
        ostrel_test::clear_north();
        ZdevTest::TearDown();
    }

    // What was queued for the coordinator since the last call.
    std::vector<Msg> sent()
    {
        std::vector<Msg> out;
        for (const ZNXP_tsUartMessageBuf *p = ZNXP_psGetQueueHead(); p; p = p->psNext) {
            out.push_back({p->u16MsgType, Bytes(p->pu8Payload, p->pu8Payload + p->u16Len)});
        }
        // Empties the queue, which is what makes the next call start fresh. It must come after the
        // copying above, since the messages go with it.
        ZNXP_vResetForTest(devnull);
        return out;
    }
    // Drains the whole queue, and messages of other types are lost. To look at two types from the
    // same action, call sent() once and filter its result.
    std::vector<Msg> sent_of(uint16_t type)
    {
        std::vector<Msg> out;
        for (Msg &m : sent()) {
            if (m.type == type) out.push_back(m);
        }
        return out;
    }
    void advance(uint64_t ms)
    {
        // In steps, so timers armed by timers fire in order.
        uint64_t end = g_mono + ms;
        while (g_mono < end) {
            // Steps of at most 500 ms: advance(1200) ticks at 500, 1000 and 1200. A timer due at
            // 700 therefore fires at 1000, so a test of an exact limit should end an advance on
            // either side of it.
            uint64_t step = end - g_mono < 500 ? end - g_mono : 500;
            g_mono += step;
            ZTIMER_vTick();
        }
    }
    int north_count(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &m : g_north) {
            // A message counts once, however often the text occurs in it.
            if (m.find(needle) != std::string::npos) n++;
        }
        return n;
    }
    void deliver(uint16_t type, const Bytes &payload)
    {
        // Hands the payload to the link's parser as if it had arrived from the coordinator. The
        // result is ignored; tests judge by the effects. The length is 16 bits, so a payload must
        // stay below 65536 bytes.
        ZNXP_iDataParse(type, payload.data(), (uint16_t)payload.size());
    }
    int file_mode(const std::string &name) const
    {
        struct stat st;
        // A missing file gives -1, which no real mode can equal.
        if (stat(path(name).c_str(), &st) != 0) return -1;
        return (int)(st.st_mode & 0777);
    }
    // A registered device (router-capable when asked) and its object.
    ZDEV_tsDevObject *addDevice(uint64_t mac, uint16_t shortId, bool router = false)
    {
        join(mac, shortId, "velk.kind");
        ZDEV_tsDevObject *o = ZDEV_psDeviceFindByMac(mac);
        // The lookup can fail, and the caller then receives a null pointer.
        if (o) o->iStdFlag = router ? 1 : 0;
        return o;
    }
};

// Appends with the high byte first, so 0x1A62 becomes 1A 62. The wider helpers split their value
// and build on this one, which keeps a single byte order for all.
inline void be16(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
inline void be32(Bytes &b, uint32_t v)
{
    be16(b, (uint16_t)(v >> 16));
    be16(b, (uint16_t)v);
}
inline void be64(Bytes &b, uint64_t v)
{
    be32(b, (uint32_t)(v >> 32));
    be32(b, (uint32_t)v);
}

}  // namespace coor_test
