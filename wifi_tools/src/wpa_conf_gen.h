// wpa_conf_gen: turns the device's Wi-Fi file into a wpa_supplicant configuration. Shell scripts
// read its exit status: 0 when the configuration was written, 255 otherwise (an input without a
// network name included: nothing is written then).
#pragma once

#include <stdio.h>

#define WPA_CONF_GEN_PATH_MAX 1024  // option paths hold fewer bytes than this
#define WPA_CONF_GEN_VERSION "wpa_conf_gen 1.1.0"

enum wpa_conf_gen_status {
    WPA_CONF_GEN_EXIT_OK = 0,
    WPA_CONF_GEN_EXIT_FAILED = 255,
};

// The whole program over its argument vector; the summary, the version and the usage asked for with
// -h go to out; failures and the usage after a wrong option to err. Returns the exit status.
int wpa_conf_gen_main(int argc, char **argv, FILE *out, FILE *err);
