/*
 * Runs ssid_wait_main with the wpa_supplicant link, system clock and standard streams.
 */
#include "ssid_wait.h"

int main(int argc, char **argv)
{
    ssid_wait_env env{&wpa_ctrl_link_ops, system_wait_clock, stdout, stderr};
    return ssid_wait_main(argc, argv, &env);
}
