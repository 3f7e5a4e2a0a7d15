/*
 * Runs wpa_conf_gen_main on the process's arguments and standard streams, returning its status.
 */
#include "wpa_conf_gen.h"

int main(int argc, char **argv)
{
    return wpa_conf_gen_main(argc, argv, stdout, stderr);
}
