// The wpa_supplicant configuration that wpa_conf_gen writes from the Wi-Fi file: one network
// block. A network with a passphrase is WPA-PSK over WPA and WPA2; one without a passphrase (no
// psk line, or an empty one) is written as an open network, since wpa_supplicant refuses a psk=""
// line and joins no open access point for a WPA-PSK block without a psk.
#pragma once

#include <string>

#include "wifi_file.h"

// Shown in the summary line in place of any passphrase, whatever its length.
#define WPA_CONF_PSK_MASK "********"

bool wpa_conf_has_passphrase(const wifi_conf &conf);
std::string wpa_conf_render(const wifi_conf &conf);
// "create config file succeed! ssid:%s psk:%s key_mgmt:%s\n" with the passphrase masked; a
// missing ssid or key_mgmt line shows as empty text, a missing or empty passphrase as nothing.
std::string wpa_conf_summary(const wifi_conf &conf);
