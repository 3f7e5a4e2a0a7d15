// Time to flash a 256 KiB coordinator image through the bootloader emulator on a pty, for each
// chip family, printed beside the serial line's own transmission time for the bytes that crossed
// it (10 bits per byte at the family's speed: 38400 baud for the JN516x bootloader, 115200 for the
// JN518x ISP). A pty has no speed of its own, so the ratio shows the cost of the exchange itself:
// one request in flight, each waiting for its response.
//
//   build-*/zigbee_controller/ostrel_coor_flash_bench   (or wherever the build puts it)
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../testing/support/peer_process.h"
#include "devices/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "ota/coor_upgrade.h"
#include "ota/ota_report.h"
#include "zconfig.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"
#include "testing/support/source_path.h"

namespace {

FILE *g_out;  // the figures; standard output carries the bootloader dialogue
void no_sleep(uint32_t) {}
int g_status = -1;
void sink(const ZdevOta_tsReport *r)
{
    if (r->u16PropertyId == 0x801D) g_status = r->u8Value;
}

long json_number(const std::string &text, const std::string &key)
{
    size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size() + 4);
}

int run(const char *family, int chip, int baud, const std::string &dir)
{
    std::string here = source_path(__FILE__);
    std::string emulator = here.substr(0, here.rfind("/zigbee_controller/")) + "/testing/nxp_bootloader_emulator.py";
    std::string image = dir + "/image.bin", report = dir + "/report.json";
    {
        std::ofstream f(image, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < 256 * 1024; i++) f.put((char)(i * 31 + i / 509));
    }
    test_support::PeerProcess peer;
    std::string line = peer.Start({"/usr/bin/python3", emulator, "--family", family, "--report", report,
                                   "--flash-out", dir + "/flash.bin"});
    if (line.rfind("ready ", 0) != 0) {
        fprintf(stderr, "emulator did not start\n");
        return 1;
    }
    int fd = ZUART_iOpen(line.substr(6).c_str(), 115200, 8, 'N', 1);
    ZNXP_vResetForTest(fd);
    ZCFG_psGetSettings()->u8Chip = (uint8_t)chip;
    g_status = -1;
    auto t0 = std::chrono::steady_clock::now();
    if (NxpCoorUg_iStart("bench", image.c_str()) != 0) {
        fprintf(stderr, "upgrade did not start\n");
        return 1;
    }
    while (g_status < 0) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) ZNXP_vRecvDataHandle(fd, 0);
        ZTIMER_vTick();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    NxpCoorUg_vJoin();
    peer.Finish();
    close(fd);
    ZNXP_vResetForTest(-1);
    std::ifstream f(report);
    std::stringstream ss;
    ss << f.rdbuf();
    long bytes = json_number(ss.str(), "rx_bytes") + json_number(ss.str(), "tx_bytes");
    double line_secs = bytes * 10.0 / baud;
    fprintf(g_out, "%-7s status %d  flash 256 KiB: %7.3f s   line time for %ld bytes at %d baud (baseline): %7.3f s   "
           "ratio %.2f\n",
           family, g_status, secs, bytes, baud, line_secs, secs / line_secs);
    return g_status == 0 ? 0 : 1;
}

}  // namespace

int main()
{
    g_out = fdopen(dup(1), "w");
    log_output_set(ZLOG_DEST_STDERR, 0, nullptr);
    log_output_level_set(ZLOG_LEVEL_ERROR);
    if (!freopen("/dev/null", "w", stdout)) return 1;  // the bootloader dialogue prints per block
    char tmpl[] = "/tmp/coor-flash-bench-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    ZFLS_vSetDataPath(dir.c_str());
    GPIO_vSetSysfsRoot(dir.c_str());
    GPIO_vSetSleeper(no_sleep);
    NxpCoorUg_vSetSleeper(no_sleep);
    ZdevOta_vSetReportSink(sink);
    NxpCoorUg_vInit();
    int rc = 0;
    rc |= run("jn516x", ZCFG_CHIP_JN5169, 38400, dir);
    rc |= run("jn518x", ZCFG_CHIP_JN5189, 115200, dir);
    fflush(g_out);
    for (const char *n : {"/image.bin", "/report.json", "/flash.bin"}) unlink((dir + n).c_str());
    rmdir(dir.c_str());
    return rc;
}
