// The device's Wi-Fi file ("/data/hovo/wifi.conf"): text lines, each ended by a newline, of which
// three kinds are understood and every other is ignored:
//   ssid="NAME"     psk="PASSPHRASE"     key_mgmt=WORD
// The key stands at the very start of the line; when a key occurs on several lines the last one
// counts. Values are not escaped: a value is the line after its key less the line's last byte
// and less the row's cut (the closing quote), so a last line without a newline loses one more
// byte than its siblings. Other programs read this file too: the format must stay as it is.
#pragma once

#include <stddef.h>

#include <string>

struct wifi_conf {
    std::string ssid;
    std::string psk;
    std::string key_mgmt;
    bool has_ssid = false;
    bool has_psk = false;
    bool has_key_mgmt = false;
};

enum wifi_key {
    WIFI_KEY_SSID = 0,
    WIFI_KEY_PSK,
    WIFI_KEY_KEY_MGMT,
    WIFI_KEY_NONE,
};

// Which key a line starts with (WIFI_KEY_NONE for lines that are ignored) and its value.
// `ended` tells whether the line was closed by a newline.
wifi_key wifi_file_line(const char *line, size_t len, bool ended, std::string *value);

// Reads a whole Wi-Fi file of len bytes into conf.
void wifi_file_parse(const char *data, size_t len, wifi_conf *conf);
