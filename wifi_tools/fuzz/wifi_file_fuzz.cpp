// The Wi-Fi file reader over arbitrary bytes, and the configuration and summary built from what
// it read: no value may add a line to the configuration or reach the summary's passphrase field.
#include <stdint.h>

#include <string>

#include "wifi_file.h"
#include "wpa_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    wifi_conf conf;
    wifi_file_parse(reinterpret_cast<const char *>(data), size, &conf);
    if (conf.ssid.size() > size || conf.psk.size() > size || conf.key_mgmt.size() > size) __builtin_trap();
    std::string text = wpa_conf_render(conf);
    std::string summary = wpa_conf_summary(conf);
    std::string mask = conf.psk.empty() ? "" : WPA_CONF_PSK_MASK;
    std::string expected = "create config file succeed! ssid:" + conf.ssid + " psk:" + mask + " key_mgmt:" + conf.key_mgmt + "\n";
    if (summary != expected) __builtin_trap();
    // No value can add a line to the configuration.
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines != (conf.psk.empty() ? 7u : 9u)) __builtin_trap();
    return 0;
}
