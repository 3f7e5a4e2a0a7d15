// The key reader thread over a FIFO standing in for the key device: records of the machine's
// own struct input_event become levels on the loop thread, a writer going away is waited out (no
// spinning) and a new writer is read again, and teardown wakes the blocked reader at once.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "board_device.h"
#include "ev_port.h"
#include "key_device.h"

namespace {

// The libc calls, with the key device's path turned to the test's FIFO; counts the reads.
struct fifo_device : board_device {
    explicit fifo_device(std::string fifo) : fifo(std::move(fifo)) {}
    int open(const char *path, int flags) override
    {
        opens++;
        return ::open(std::string(path) == KEY_DEVICE ? fifo.c_str() : path, flags | O_CLOEXEC);
    }
    int ioctl(int, unsigned long, void *) override { return -1; }
    ssize_t read(int fd, void *buf, size_t n) override
    {
        reads++;
        return ::read(fd, buf, n);
    }
    int close(int fd) override { return ::close(fd); }
    std::string fifo;
    std::atomic<int> opens{0}, reads{0};
};

struct levels : keyer_event {
    void on_hold(int32_t) override {}
    void on_click(int32_t) override { clicks++; }
    void on_double_click(int32_t) override { doubles++; }
    void on_persist_click(int32_t) override {}
    int clicks = 0, doubles = 0;
};

struct reader : ::testing::Test {
    void SetUp() override
    {
        char tmpl[] = "/tmp/plovix-key-XXXXXX";
        dir = mkdtemp(tmpl);
        fifo = dir + "/event0";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        dev.reset(new fifo_device(fifo));
        previous = use_board_device(dev.get());
    }
    void TearDown() override
    {
        use_board_device(previous);
        unlink(fifo.c_str());
        rmdir(dir.c_str());
    }
    void record(int fd, uint16_t type, int32_t value)
    {
        struct input_event ev = {};
        ev.type = type;
        ev.code = BTN_0;
        ev.value = value;
        ASSERT_EQ(write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }
    bool pump(ev_port &port, const std::function<bool()> &pred, int ms = 2000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            event_base_loop(port.base(), EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::string dir, fifo;
    std::unique_ptr<fifo_device> dev;
    board_device *previous = nullptr;
};

TEST(key_records, decode_table)
{
    struct input_event ev = {};
    ev.type = EV_KEY;
    ev.value = 0;
    EXPECT_EQ(decode_key_event(&ev, sizeof ev), KEY_LEVEL_DOWN);
    ev.value = 1;
    EXPECT_EQ(decode_key_event(&ev, sizeof ev), KEY_LEVEL_UP);
    ev.value = 2;  // auto-repeat
    EXPECT_EQ(decode_key_event(&ev, sizeof ev), KEY_LEVEL_OTHER);
    ev.type = EV_SYN;
    ev.value = 0;
    EXPECT_EQ(decode_key_event(&ev, sizeof ev), KEY_LEVEL_OTHER);
    ev.type = EV_KEY;
    EXPECT_EQ(decode_key_event(&ev, 16), KEY_LEVEL_OTHER);  // a short read
}

TEST_F(reader, levels_reach_the_loop_and_a_lost_writer_is_waited_out)
{
    ev_port port;
    levels l;
    std::unique_ptr<button> b(new button(port, &l));
    b->start_reader();
    ASSERT_TRUE(pump(port, [&] { return dev->opens.load() == 1; }));
    int w = open(fifo.c_str(), O_WRONLY);
    record(w, EV_KEY, 0);
    record(w, EV_SYN, 0);
    record(w, EV_KEY, 1);
    ASSERT_TRUE(pump(port, [&] { return l.clicks == 1; }));
    close(w);  // end of file: the reader must not spin on it
    ASSERT_TRUE(pump(port, [&] { return dev->opens.load() == 2; }));
    int reads = dev->reads.load();
    pump(port, [] { return false; }, 300);
    EXPECT_LE(dev->reads.load(), reads + 1);
    w = open(fifo.c_str(), O_WRONLY);
    record(w, EV_KEY, 0);
    record(w, EV_KEY, 1);
    ASSERT_TRUE(pump(port, [&] { return l.clicks == 2; }));  // long after the first: a new click
    auto start = std::chrono::steady_clock::now();
    b.reset();  // wakes the reader blocked on the FIFO
    // A reader left blocked would hang here for good; the bound only keeps a failure short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    close(w);
}

TEST_F(reader, a_missing_device_ends_the_reader)
{
    unlink(fifo.c_str());
    ev_port port;
    levels l;
    testing::internal::CaptureStdout();
    {
        button b(port, &l);
        b.start_reader();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error:key dev open error! /dev/input/event0: No such file or directory\n");
    mkfifo(fifo.c_str(), 0600);
}

}  // namespace
