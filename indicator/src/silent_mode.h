// Silent mode: while set, the indicator is neither switched on nor off (its channel values are
// still written). Set by the -s option, cleared by the status words that report the link.
#pragma once

bool silent_mode();
void set_silent_mode(bool on);
