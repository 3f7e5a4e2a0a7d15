// The prompt player: holds GPIO line 36 (the amplifier line) as an output at 1 for its life.
// Prompts produce no sound in this system: play() only names the file.
#pragma once

#include "gpio.h"

class music : public gpio {
public:
    explicit music(std::string gpio_root = "/sys/class/gpio");
    ~music() override;

    int play(const char *path, int flags);

    // The process-wide player, created on first use; destroy() ends it.
    static music &instance(const std::string &gpio_root = "/sys/class/gpio");
    static void destroy();
};
