// ostrel: the Zigbee controller process.
#include "zstartup.h"

int main(int argc, char **argv) { return ZSTARTUP_iMain(argc, argv); }
