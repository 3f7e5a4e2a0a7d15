// Time to flash a 256 KiB coordinator image through the bootloader emulator on a pty, for each
// chip family, beside a baseline measured in the same run: the same number of exchanges with the
// same bytes each way through a pty pair, one request in flight, answered by a Python peer that
// does nothing but read the request and write the answer (the emulator is Python too). The ratio
// is what the flashing costs beyond the bare exchange. The line time of those bytes at the
// family's speed (10 bits a byte: 38400 baud for the JN516x bootloader, 115200 for the JN518x ISP)
// is printed too, computed, not measured: a pty has no speed.
//
//   build-*/zigbee_controller/ostrel_coor_flash_bench   (or wherever the build puts it)
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../testing/support/peer_process.h"
#include "links/nxp/zigbee_nxp.h"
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

// Number of requests the emulator served: the elements of the report's "types" list.
long request_count(const std::string &text)
{
    size_t at = text.find("\"types\": [");
    if (at == std::string::npos) return -1;
    size_t end = text.find(']', at);
    if (end == std::string::npos) return -1;
    std::string list = text.substr(at + 10, end - at - 10);
    if (list.find_first_not_of(" ") == std::string::npos) return 0;
    long n = 1;
    for (char ch : list) n += ch == ',';
    return n;
}

// A peer that answers each request of req bytes with resp bytes, on a pty of its own.
const char *const kEchoPeer = R"(
import os, sys, tty
n, req, resp = map(int, sys.argv[1:4])
master, slave = os.openpty()
tty.setraw(master)
print("ready " + os.ttyname(slave), flush=True)
answer = bytes(resp)
for _ in range(n):
    got = 0
    while got < req:
        got += len(os.read(master, req - got))
    os.write(master, answer)
sys.stdin.read()
)";

bool read_all(int fd, uint8_t *buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t r = read(fd, buf + got, len - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

// Seconds for n exchanges of req bytes out and resp bytes back, one in flight; negative on failure.
double bare_exchange(long n, long req, long resp)
{
    test_support::PeerProcess peer;
    std::string line = peer.Start({"/usr/bin/python3", "-c", kEchoPeer, std::to_string(n), std::to_string(req),
                                   std::to_string(resp)});
    if (line.rfind("ready ", 0) != 0) return -1;
    int fd = open(line.substr(6).c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    std::vector<uint8_t> out((size_t)req, 0x5A), in((size_t)resp);
    auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (long i = 0; i < n && ok; i++) {
        ok = write(fd, out.data(), out.size()) == (ssize_t)out.size() && read_all(fd, in.data(), in.size());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(fd);
    peer.Finish();
    return ok ? secs : -1;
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
    long rx = json_number(ss.str(), "rx_bytes"), tx = json_number(ss.str(), "tx_bytes");
    long n = request_count(ss.str());
    if (n <= 0 || rx < n || tx < n) {
        fprintf(stderr, "no exchange figures in the emulator's report\n");
        return 1;
    }
    // The bare exchange: as many requests, the same bytes each way (spread evenly).
    double bare = bare_exchange(n, rx / n, tx / n);
    double line_secs = (double)(rx + tx) * 10.0 / baud;
    fprintf(g_out,
            "%-7s status %d  flash 256 KiB: %7.3f s   baseline, %ld bare exchanges of %ld + %ld bytes on a pty: "
            "%7.3f s   ratio %.2f   line time at %d baud (computed): %7.3f s\n",
            family, g_status, secs, n, rx / n, tx / n, bare, bare > 0 ? secs / bare : 0.0, baud, line_secs);
    if (bare <= 0) return 1;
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
