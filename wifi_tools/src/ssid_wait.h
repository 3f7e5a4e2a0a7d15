// ssid_wait: asks wpa_supplicant to scan wlan0 again and again until a network name shows up in
// the scan results or the time-out passes, and prints the network's flags when they contain a
// given word. Shell scripts read its standard output and exit status.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "wifi_text.h"

#define SSID_WAIT_CTRL_PATH "/var/run/wpa_supplicant/wlan0"
#define SSID_WAIT_REPLY_SIZE 3072  // replies keep at most SSID_WAIT_REPLY_SIZE - 1 bytes
#define SSID_WAIT_PASS_GAP_MS 200
#define SSID_WAIT_PASSES_PER_SECOND 5

enum ssid_wait_status {
    SSID_WAIT_EXIT_FOUND = 0,      // the network was seen (also -h and -V)
    SSID_WAIT_EXIT_USAGE = 1,      // wrong argument count
    SSID_WAIT_EXIT_NOT_FOUND = 2,  // every pass ran (or the time-out allowed none) without it
    SSID_WAIT_EXIT_NO_CONTROL = 3, // the control interface could not be opened, or no request got an answer
};

#define SSID_WAIT_VERSION "ssid_wait 1.1.0"

enum scan_pass_result {
    SCAN_PASS_NOT_FOUND = 0,
    SCAN_PASS_FOUND,
    SCAN_PASS_REQUEST_FAILED,      // a request failed; counts as a pass that did not find it
};

// The control interface, as a table so that tests can put a scripted one in its place.
// request returns 0 with *reply_len set to the reply's length, anything else on failure.
struct ctrl_link_ops {
    void *(*open)(const char *path);  // none on failure, errno telling why where the library set it
    int (*request)(void *link, const char *cmd, char *reply, size_t *reply_len);
    void (*close)(void *link);
};

// The only clock the tool reads: the gap between passes.
struct wait_clock {
    void (*sleep_ms)(void *ctx, unsigned ms);
    void *ctx;
};

struct ssid_wait_env {
    const ctrl_link_ops *link;
    wait_clock clock;
    FILE *out;
    FILE *err;
};

extern const ctrl_link_ops wpa_ctrl_link_ops;  // wpa_supplicant's control-interface library
extern const wait_clock system_wait_clock;

// The decimal number at the start of text, as the time-out in seconds; no digits give 0.
// Values beyond a day of passes are held at that bound.
long long ssid_wait_timeout(const char *text);

// One pass: "SCAN", then "SCAN_RESULTS", then the search; prints the flags line on a match whose
// flags contain the word.
scan_pass_result ssid_wait_pass(const ssid_wait_env *env, void *link, text_span name, text_span word);

// The whole program over its argument vector; returns the exit status.
int ssid_wait_main(int argc, char **argv, const ssid_wait_env *env);
