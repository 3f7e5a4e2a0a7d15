// Controller settings: command line, configuration file and the deployment settings beyond it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define ZCFG_CHIP_NONE 0
#define ZCFG_CHIP_JN5169 1
#define ZCFG_CHIP_JN5189 2
#define ZCFG_CHIP_EFR32MG 16

typedef struct {
    uint8_t u8Gpio;
    uint8_t u8Level;      // 1 high, 0 low
    uint8_t u8Direction;  // 1 out, 0 in
} ZCFG_tsGpioLine;

typedef struct {
    char acConfigPath[256];
    uint8_t u8Chip;           // ZCFG_CHIP_*
    char acNxpUart[32];
    char acDataPath[64];      // ends in "/" once set; empty means the working directory
    uint8_t u8WordLogLevel;   // debug 4, info 3, warn 2, error 1, fatal 0; sets the output level too
    ZCFG_tsGpioLine sPinReset;
    ZCFG_tsGpioLine sPinIsp;
    uint16_t u16IllReportTime;
    int32_t i32IllThreshold;
    int iDisableScan;
    uint8_t bResetAtStart;    // -r
    uint8_t bDebugOption;     // -d: debug output whatever the file's logLevel says
    int iLogOutputLevel;      // syslog level 0..7 of the log output
    // Deployment settings beyond the configuration file.
    uint16_t u16ManufacturerCode;        // the maker's code
    uint16_t u16SecondManufacturerCode;  // the gateway's own code, told to the coordinator
    uint8_t au8CoordinatorKey[16];       // AES-128 key shared with the NXP coordinator firmware
    int iConfigErrors;                   // mistakes found in the file, each logged with its line
} ZCFG_tsSettings;

// The process-wide settings record (defaults until the command line and file are read).
ZCFG_tsSettings *ZCFG_psGetSettings(void);
void ZCFG_vSetDefaults(ZCFG_tsSettings *ps);

// Applies the configuration text (the first 2048 bytes are used) to the settings. Creates the data
// directory when it is missing and its parent exists. A line without a colon, an unknown key or a
// bad chip or data path is logged with its line number and counted in iConfigErrors. Returns the
// number of lines handled.
int ZCFG_iParseText(ZCFG_tsSettings *ps, const char *pcText, size_t len);
// Reads the file and parses it: 0, or -1 (errno set) when it cannot be opened or nothing can be read.
int ZCFG_iLoadFile(ZCFG_tsSettings *ps, const char *pcPath);
// After the file: 0 when the settings can run the controller, -1 when the file held mistakes or
// named no data directory (each logged).
int ZCFG_iCheckSettings(ZCFG_tsSettings *ps);

enum {
    ZCFG_ARGS_OK = 0,
    ZCFG_ARGS_USAGE = 1,    // no -f with a value, or a value without an option before it
    ZCFG_ARGS_HELP = 2,     // -h or --help anywhere
    ZCFG_ARGS_VERSION = 3,  // -V or --version anywhere
};
// Command line: one of ZCFG_ARGS_*. Options are applied to the settings only when the line is
// valid; an unknown option is named on standard error and otherwise ignored.
int ZCFG_iParseArgs(ZCFG_tsSettings *ps, int argc, char **argv);
void ZCFG_vPrintUsage(FILE *out);

// Single-instance guard on the pid file: 0 when this process now holds it, -2 when another does.
int ZCFG_iSingleInstance(const char *pcPidFile);
// The process id written in the pid file, 0 when none can be read.
long ZCFG_lPidFileOwner(const char *pcPidFile);

uint8_t ZCFG_u8GetChip(void);
const char *ZCFG_pcGetDataPath(void);
