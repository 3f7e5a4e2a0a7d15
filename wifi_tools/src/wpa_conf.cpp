#include "wpa_conf.h"

bool wpa_conf_has_passphrase(const wifi_conf &conf)
{
    return conf.has_psk && !conf.psk.empty();
}

std::string wpa_conf_render(const wifi_conf &conf)
{
    bool secured = wpa_conf_has_passphrase(conf);
    std::string out;
    out += "ctrl_interface=/var/run/wpa_supplicant\n";
    out += "update_config=1\n";
    out += "network={\n";
    out += "\tssid=\"" + conf.ssid + "\"\n";
    if (secured) out += "\tpsk=\"" + conf.psk + "\"\n";
    out += "\tscan_ssid=1\n";
    // Without a passphrase the network is written as an open one: wpa_supplicant refuses a
    // WPA-PSK network that has no psk when it reads the file, and the station would not start.
    out += secured ? "\tkey_mgmt=WPA-PSK\n" : "\tkey_mgmt=NONE\n";
    if (secured) out += "\tproto=WPA WPA2\n";
    out += "}\n";
    return out;
}

std::string wpa_conf_summary(const wifi_conf &conf)
{
    std::string out = "create config file succeed! ssid:" + conf.ssid;
    out += " psk:";
    if (wpa_conf_has_passphrase(conf)) out += WPA_CONF_PSK_MASK;
    out += " key_mgmt:" + conf.key_mgmt + "\n";
    return out;
}
