// Deployment settings of the spec layer read from the controller's configuration file: the model-id
// prefixes of the newer motion and door-window sensor families ("MotionFamilyPrefix:<text>",
// "MagnetFamilyPrefix:<text>", one per line; blanks dropped, '#' starts a comment).
#pragma once

#include <stddef.h>

#define BACNET_SPEC_PREFIX_MAX 31  // characters of a family prefix

typedef struct {
    char acMotion[BACNET_SPEC_PREFIX_MAX + 1];  // empty: not given
    char acMagnet[BACNET_SPEC_PREFIX_MAX + 1];
} BACNET_tsSpecSettings;

// Reads the two keys from configuration text; a value that is empty or longer than
// BACNET_SPEC_PREFIX_MAX is refused (logged) and leaves its field empty. Returns the keys taken.
int BACNET_iSpecSettingsParse(const char *pcText, size_t len, BACNET_tsSpecSettings *psOut);
// Reads the configuration file and applies the prefixes it gives (the built-in ones stay otherwise).
void BACNET_vSpecSettingsLoad(const char *pcPath);
