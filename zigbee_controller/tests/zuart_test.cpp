// Serial port set-up on a pty and the GPIO reset sequences on a temporary sysfs-like tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zlog.h"
#include "zuart.h"
#include "testing/support/temp_dir.h"

namespace zuart_test {

namespace {

// Tests the serial code on a pseudo-terminal and the GPIO code on a temporary directory laid out
// like sysfs. Pty owns the master side and gives the path that ZUART_iOpen is called with. For the
// reset sequences, record_sleep takes the place of the real wait and reads the line files at that
// moment, so g_trace shows which levels were held for how long. The Gpio fixture sets root,
// sleeper and pins before a sequence runs.
struct Pty {
    int master = -1;
    std::string path;
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        path = ptsname(master);
    }
    ~Pty() { close(master); }
};

TEST(ZuartOpen, RawEightNoneOneAndReadsReturnAtOnce)
{
    Pty pty;
    int fd = ZUART_iOpen(pty.path.c_str(), 115200, 8, 'N', 1);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL | INPCK | ISTRIP));
    // With VMIN and VTIME both 0, read returns 0 at once when nothing has arrived, although the
    // descriptor itself is a blocking one. With O_NONBLOCK an empty read could fail with EAGAIN
    // instead.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    uint8_t buf[16];
    EXPECT_EQ(ZUART_iRead(fd, buf, sizeof(buf)), 0);  // no data: returns at once

    // Bytes pass through unchanged, control characters included.
    const uint8_t out[] = {0x01, 0x0A, 0x0D, 0x03, 0x11, 0x13, 0xFF};
    // With output processing left on, 0x0A could arrive as 0x0D 0x0A, which would make 8 bytes of
    // the 7 sent.
    EXPECT_EQ(ZUART_iWrite(fd, out, sizeof(out)), (int)sizeof(out));
    usleep(20000);
    EXPECT_EQ(read(pty.master, buf, sizeof(buf)), (ssize_t)sizeof(out));
    EXPECT_EQ(0, memcmp(buf, out, sizeof(out)));
    close(fd);
}

TEST(ZuartOpen, SpeedsParityAndFailures)
{
    Pty pty;
    int fd = ZUART_iOpen(pty.path.c_str(), 1000000, 7, 'E', 2);
    ASSERT_GE(fd, 0);
    struct termios t;
    tcgetattr(fd, &t);
    // 1 000 000 only through set-baud. (A pty keeps 8 bits without parity whatever it is told,
    // so character size and parity are not observable here.)
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(ZUART_iSetBaud(fd, 1000000), 0);
    tcgetattr(fd, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B1000000);
    EXPECT_EQ(ZUART_iSetBaud(fd, 9600), 0);
    tcgetattr(fd, &t);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B9600);
    close(fd);
    // The descriptor is already closed, so its settings can be neither read nor changed.
    EXPECT_EQ(ZUART_iSetBaud(fd, 9600), -1);

    // With 1 as second argument 57600 comes out as 115200; with 0, as in the next check, 38400 is
    // kept.
    EXPECT_EQ(ZUART_uSpeedFor(57600, 1), (unsigned)B115200);
    EXPECT_EQ(ZUART_uSpeedFor(38400, 0), (unsigned)B38400);
    EXPECT_EQ(ZUART_iOpen(nullptr, 115200, 8, 'N', 1), -1);
    EXPECT_EQ(ZUART_iOpen("", 115200, 8, 'N', 1), -1);
    // The message is read from standard error below, so the destination must not depend on an
    // earlier choice.
    log_output_set(ZLOG_DEST_STDERR, LOG_USER, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZUART_iOpen("/nonexistent/ttyS9", 115200, 8, 'N', 1), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open serial device /nonexistent/ttyS9: No such file or directory"), std::string::npos)
        << err;
    int devnull = open("/dev/null", O_RDWR);
    EXPECT_EQ(ZUART_iWrite(-1, (const uint8_t *)"x", 1), -1);
    close(devnull);
}

// GPIO writes recorded by reading the tree at each wait of the reset pulse.
std::string g_root;
std::vector<std::string> g_trace;

std::string slurp(const std::string &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Runs in the middle of the sequence, at each wait. Reading the files after the sequence would
// show the last levels alone.
void record_sleep(uint32_t ms)
{
    g_trace.push_back(std::to_string(ms) + "ms reset=" + slurp(g_root + "/gpio18/value") +
                      " isp=" + slurp(g_root + "/gpio33/value"));
}

class Gpio : public ::testing::Test {
protected:
    char dir[64];
    void SetUp() override
    {
        std::string made = test_support::MakeTempDir("gpio");
        ASSERT_FALSE(made.empty());
        snprintf(dir, sizeof(dir), "%s", made.c_str());
        g_root = dir;
        for (const char *f : {"/export", "/unexport"}) std::ofstream(g_root + f).close();
        // On a real system the kernel makes these directories when a line is exported. Here
        // nothing reacts to the export file, so they must exist beforehand.
        for (int n : {18, 33}) {
            std::string d = g_root + "/gpio" + std::to_string(n);
            mkdir(d.c_str(), 0755);
            std::ofstream(d + "/direction").close();
            std::ofstream(d + "/value").close();
        }
        GPIO_vSetSysfsRoot(dir);
        GPIO_vSetSleeper(record_sleep);
        // The second argument is the level that asserts the line: 1 for reset and 0 for ISP.
        GPIO_vSetResetPin(18, 1, 1);
        GPIO_vSetIspPin(33, 0, 1);
        g_trace.clear();
    }
    void TearDown() override
    {
        GPIO_vSetSysfsRoot(nullptr);
        GPIO_vSetSleeper(nullptr);
        test_support::RemoveTree(dir);
    }
};

TEST_F(Gpio, NormalResetPulse)
{
    GPIO_vCoorReset();
    // Reset is held at its asserted level 1 for 400 ms, then released to 0 for 100 ms. ISP is
    // asserted by 0 and so stays at 1 throughout.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"400ms reset=1 isp=1", "100ms reset=0 isp=1"}));
    EXPECT_EQ(slurp(g_root + "/gpio18/direction"), "out");
    // Each write replaces the content of this plain file, so it shows the last exported line and
    // not both.
    EXPECT_EQ(slurp(g_root + "/export"), "18");    // ISP line first, then the reset line
    EXPECT_EQ(slurp(g_root + "/unexport"), "18");
}

TEST_F(Gpio, BootloaderResetAssertsIsp)
{
    GPIO_vCoorIspReset();
    // ISP stays asserted through the second wait as well, beyond the release of reset.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"400ms reset=1 isp=0", "100ms reset=0 isp=0"}));
}

TEST_F(Gpio, ConfiguredLevelsAndMissingLinesDoNotStopTheSequence)
{
    GPIO_vSetResetPin(18, 0, 1);  // reset asserted low
    GPIO_vSetIspPin(77, 1, 1);    // no such line: printed, ignored
    GPIO_vCoorReset();
    ASSERT_EQ(g_trace.size(), 2u);
    EXPECT_EQ(g_trace[0].substr(0, 13), "400ms reset=0");
    EXPECT_EQ(g_trace[1].substr(0, 13), "100ms reset=1");
    // There is no gpio77 directory in the tree, so the value file cannot be opened.
    EXPECT_EQ(GPIO_iSetValue(77, 1), -1);
    EXPECT_EQ(GPIO_iSetDirection(77, 1), -1);
    EXPECT_EQ(GPIO_iExport(77), 0);  // export file exists here
    GPIO_vSetSysfsRoot("/nonexistent");
    EXPECT_EQ(GPIO_iExport(18), -1);
}

}  // namespace

}  // namespace zuart_test
