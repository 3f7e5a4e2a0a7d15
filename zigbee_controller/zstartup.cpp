#include "zstartup.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_net.h"
#include "devices/device_status.h"
#include "file_store.h"
#include "links/nxp/zigbee_nxp.h"
#include "ota/ota_server.h"
#include "handlers/device_services.h"
#include "handlers/lock.h"
#include "handlers/tovrak.h"
#include "private/velk_init.h"
#include "links/silabs/silabs_link.h"
#include "protocol/bacnet/zapi.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zconfig.h"
#include "zevent.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"

static void banner(const ZCFG_tsSettings *ps)
{
    uint64_t now = UTLT_u64GetTimeMs();
    ZLOG_DEBUG("timestamp:%llu", (unsigned long long)now);
    ZLOG_DEBUG("timestamp:%llu", (unsigned long long)UTLT_u64GetTimeMs());
    ZLOG_DEBUG("/**********************************************************/");
    ZLOG_DEBUG("/*                  main start");
    ZLOG_DEBUG("/*                  sdk verion:%s", ZSTARTUP_SDK_VERSION);
    ZLOG_DEBUG("/*                  cpu endian:%s", UTLT_iCpuEndianGet() == 2 ? "little" : "big");
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ZLOG_DEBUG("/*                  time: [%llus][%llums]", (unsigned long long)tv.tv_sec * 1000,
               (unsigned long long)(tv.tv_usec / 1000));
    ZLOG_DEBUG("/*                  manufacturer code:0x%04x", ps->u16SecondManufacturerCode);
    ZLOG_DEBUG("/*                  %s", ZDEV_pcGetModelIdByKey(0));
    ZLOG_DEBUG("/*                  DEV_TEMPLATE_HEADER: %s", "global.h");
    ZLOG_DEBUG("/**********************************************************/");
}

static void stop_signal(int signo, short)
{
    ZLOG_INFO("signal %d: stopping", signo);
    ZEVENT_vBreak();
}

// What the command line asks for before anything starts: -1 to go on, or the exit code (-h and -V
// answer even while another copy runs).
static int command_line(ZCFG_tsSettings *ps, int argc, char **argv)
{
    switch (ZCFG_iParseArgs(ps, argc, argv)) {
    case ZCFG_ARGS_HELP:
        ZCFG_vPrintUsage(stdout);
        return 0;
    case ZCFG_ARGS_VERSION:
        printf("ostrel %s\n", ZSTARTUP_SDK_VERSION);
        return 0;
    case ZCFG_ARGS_USAGE:
        ZCFG_vPrintUsage(stderr);
        return ZSTARTUP_EXIT_USAGE;
    default:
        break;
    }
    return -1;
}

// The configuration file, checked whole before anything starts: a controller running on defaults
// would write its device files wherever it was started. False (with the pid file removed) when it
// cannot be read or has mistakes.
static bool settings_load(ZCFG_tsSettings *ps)
{
    errno = 0;
    if (ZCFG_iLoadFile(ps, ps->acConfigPath) != 0) {
        int err = errno;
        printf("ostrel.conf cant not open in %s\n", ps->acConfigPath);
        printf("%s: %s\n", ps->acConfigPath, err != 0 ? strerror(err) : "empty file");
        fflush(stdout);
        unlink(ZSTARTUP_PID_FILE);
        return false;
    }
    if (ZCFG_iCheckSettings(ps) != 0) {
        fprintf(stderr, "ostrel: %s has mistakes (above); not started\n", ps->acConfigPath);
        unlink(ZSTARTUP_PID_FILE);
        return false;
    }
    return true;
}

// START-UP HOOKS: modules built elsewhere are started here, in this order, through their entry
// points. Each logs its own failure; none stops the start-up.
static void modules_start(const ZCFG_tsSettings *ps)
{
    // 10. northbound API, which creates the MQTT client (its result is not needed here)
    ZAPI_iInit();
    // 11. packet records (their lists and 500 ms task, which also expires the LQI-time checks)
    ZWLH_vPacketRecordInit();
    ZWLH_vAddPendingCheck(ZDEV_iDeviceLqiTimeCheckPending);
    // the private cluster's transport, history transfer and device automation
    ZclVelk_vInit();
    ZDEV_vDeviceServicesInit();
    // 12. coordinator: the link, then the record from "coordinator.info" and the module's tasks
    ZCDEV_vCoordinatorReset();
    if (ZCDEV_iCoordinatorEnable() != 0) return;  // stopped before the coordinator line came up
    // 13. device objects: the device list and its files
    ZDEV_iDeviceObjectInit();
    // door locks: the key exchange and the deployment's default lock key
    ZdevLock_iStart();
    // encrypted devices: the key file's devices (after the device objects), housekeeping
    ZTovrakDev_iInfoReloadStart();
    // firmware upgrades: the device image server and the coordinator upgrade join the NXP link,
    // and upgrades that a restart interrupted are reported
    ZdevOta_vInit();
    // the Silicon Labs host link's senders, and the link itself with a Silicon Labs chip
    ZSICL_vInstall();
    // 14. with -r: pulse the reset line (normal reset)
    if (ps->bResetAtStart) {
        ZLOG_PRINT_AS("ZSTARTUP_iMain", ZLOG_LEVEL_INFO, "*****************reset coordinator********************");
        GPIO_vCoorReset();
    }
}

int ZSTARTUP_iMain(int argc, char **argv)
{
    // The command line is looked at first so that -h and -V answer even while another copy runs.
    ZCFG_tsSettings *ps = ZCFG_psGetSettings();
    int rc = command_line(ps, argc, argv);
    if (rc >= 0) return rc;
    // Stop signals are held from here on, so one sent while start-up still blocks is not lost;
    // SIGHUP (a closed terminal, a log rotation) never ends the controller.
    ZEVENT_iStopSignalsBlock();
    signal(SIGHUP, SIG_IGN);
    // 1. single instance
    if (ZCFG_iSingleInstance(ZSTARTUP_PID_FILE) != 0) {
        long pid = ZCFG_lPidFileOwner(ZSTARTUP_PID_FILE);
        if (pid > 0)
            printf("Warning: Ostrel Program Has Started! (pid %ld, %s)\n", pid, ZSTARTUP_PID_FILE);
        else
            printf("Warning: Ostrel Program Has Started! (%s is locked)\n", ZSTARTUP_PID_FILE);
        fflush(stdout);
        return 254;
    }
    // A peer closing its socket must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // 2. logger
    logger_create(7, "ZIGBEE");

    // 3. configuration file. 5 comes before the file is read so that -d already governs the lines
    // logged while reading it.
    log_output_set(ZLOG_DEST_STDERR, LOG_DAEMON, nullptr);
    if (!settings_load(ps)) return ZSTARTUP_EXIT_CONFIG;
    // 4. word log level: the system log
    ZLOG_vInit();

    // 6. banner, 7. random seed
    banner(ps);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    srand((unsigned)tv.tv_usec);

    // 8. event base, 9. timer tick
    ZEVENT_vInit();
    // A stop request ends the loop between two events, so no file is left half written.
    ZEVENT_iStopSignalsCreate(stop_signal);
    vTimerInit();

    modules_start(ps);

    ZLOG_DEBUG("\n**********init over**************\n\n\n");
    // 16. run until nothing is left to wait for
    ZEVENT_vDispatch();
    // 17. EXIT HOOK: with an NXP-class chip, close the coordinator's serial device.
    ZCDEV_vCoordinatorDisable();
    // Writes still pending (a full disk) get their last tries; what does not land is named by the
    // store and the exit status says it, so a supervisor and the operator see the loss.
    int iNotStored = ZFLS_iPendingFlushAtStop();
    // Removed while the lock is still held, so a new copy never finds a stale file of ours.
    unlink(ZSTARTUP_PID_FILE);
    ZLOG_INFO("ostrel stopped");
    return iNotStored > 0 ? ZSTARTUP_EXIT_NOT_STORED : 0;
}
