// pemmis: the bridge between the cloud side, the HomeKit server and local automation for the
// gateway device's own properties. Reads its command line, takes its pid file, prints its banner,
// makes the gateway device (loading its run-data file) and the dispatcher, wires them, starts the
// hub link and then waits for SIGTERM or SIGINT, on which it saves pending run data, removes its
// pid file and exits (1 when the run data could not be saved). The program's parts are made and
// wired here, once.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cloud_interface_korvex/cloud_interface_korvex.h"
#include "config/banner.h"
#include "config/config.h"
#include "device_gateway/device_gateway.h"
#include "message_handler/message_handler.h"
#include "utility/log.h"

// The source name this file's log lines carry; undefined again at the end of the file.
#define PEMMIS_LOG_FILE "main"

namespace {

const char kVersion[] = "1.0.7";
const char kPidFile[] = "/run/pemmis.pid";
const int kStopSaveAttempts = 3;

void usage(FILE* out)
{
    fprintf(out,
            "Usage: pemmis [OPTION] [DID]\n"
            "Carries the gateway device's own properties between the cloud, the HomeKit server and the\n"
            "automation engine over the local message hub (/tmp/hovo_agent.socket, bind address 32).\n"
            "\n"
            "  DID            the gateway's cloud device id (default: the one the run-data file holds)\n"
            "  -h, --help     show this text and exit\n"
            "  -V, --version  print the version and exit\n"
            "\n"
            "Run data: /data/pemmis/gw_devices.data; pid file: %s.\n"
            "SIGTERM or SIGINT saves and exits 0 (1 when the run data cannot be saved).\n",
            kPidFile);
}

// Takes the pid file's lock and writes this process's pid into it; the fd stays open (and the
// lock held) until the process ends. Returns false, having said why, when another copy holds it
// or the file cannot be made.
bool take_pid_file()
{
    int fd = open(kPidFile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "pemmis: cannot open the pid file %s: %s\n", kPidFile, strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        char text[32] = {0};
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        const long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
        if (err == EWOULDBLOCK)
            fprintf(stderr, "pemmis: another copy is running (pid %ld, %s)\n", pid, kPidFile);
        else
            fprintf(stderr, "pemmis: cannot lock the pid file %s: %s\n", kPidFile, strerror(err));
        close(fd);
        return false;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
        fprintf(stderr, "pemmis: cannot write the pid file %s: %s\n", kPidFile, strerror(errno));
        close(fd);
        return false;
    }
    return true;  // fd left open: it holds the lock
}

}  // namespace

int main(int argc, char** argv)
{
    // A did is any argument that is no option; options are looked at wherever they stand.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        if (a == "-V" || a == "--version") {
            printf("pemmis %s\n", kVersion);
            return 0;
        }
        if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "pemmis: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    const char* did = argc > 1 ? argv[1] : nullptr;

    // SIGTERM and SIGINT are taken by this thread alone, through sigwait below; every thread made
    // later inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGHUP, SIG_IGN);  // a closed terminal or a log rotation never ends the bridge

    if (!take_pid_file()) return 1;
    velk::set_log_colour(isatty(STDOUT_FILENO) == 1);

    PrintBasicInformation();

    KorvexBridge* bridge = nullptr;  // made after the gateway, which reports through it
    velk::DeviceEnv env;
    env.upload = [&bridge](const nlohmann::json& report, int mask) {
        if (bridge) bridge->upload(report, mask);
    };
    env.send = [](const std::string& text) { return velk::message_send(text.data(), static_cast<int>(text.size())); };
    velk::Device_Gateway gateway(std::move(env));
    gateway.initialize("", "", "", false);  // defaults, then the run-data file
    if (did) gateway.initialize(did, "", "", true);
    std::string line = "=============did=" + gateway.getVelkDid() + "=============\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    if (argc > 2) {  // the did is the first word; the others are not used, and that is said once
        std::string extra;
        for (int i = 2; i < argc; ++i) extra += std::string(i > 2 ? " '" : "'") + argv[i] + "'";
        VLOG(VLOG_WARN, "extra arguments ignored: %.200s (the did is the first)", extra.c_str());
    }

    KorvexBridge::Parts parts;
    parts.send = [](const std::string& text) {
        return velk::message_send(text.data(), static_cast<int>(text.size()));
    };
    parts.gateway = [&gateway] { return &gateway; };
    KorvexBridge dispatcher(std::move(parts));
    bridge = &dispatcher;

    velk::Config config;
    dispatcher.initialize(&config);
    dispatcher.start_hub_link();

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    // The hub and timer threads keep running: the run data is written (whole, through a renamed
    // temporary file) under the gateway's lock, and the process leaves without running the
    // destructors of parts those threads still use. A failing write (a full disk) gets a few
    // tries a second apart, within a supervisor's usual stop time; run data it could not save is
    // said, and the exit status says it too.
    bool saved = false;
    for (int attempt = 0; attempt < kStopSaveAttempts && !saved; ++attempt) {
        if (attempt > 0) sleep(1);
        std::lock_guard<std::recursive_mutex> lock(gateway.mutex());
        saved = gateway.delaySaveData();
    }
    unlink(kPidFile);
    if (saved)
        VLOG(VLOG_INFO, "%s received, run data saved, exiting", strsignal(signal_number));
    else
        VLOG(VLOG_ERROR, "%s received, run data not saved, exiting", strsignal(signal_number));
    fflush(stdout);
    _exit(saved ? 0 : 1);
}

#undef PEMMIS_LOG_FILE
