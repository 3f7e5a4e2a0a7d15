/*
 * Keeps one GPIO output at 1 while the shared player exists; playing a prompt writes a debug line
 * and returns 0.
 */
#include "music.h"

#include "logger.h"

namespace {
const int PROMPT_LINE = 36;
music *the_player = nullptr;
}  // namespace

music::music(std::string gpio_root) : gpio(PROMPT_LINE, GPIO_OUT, std::move(gpio_root))
{
    if (open()) write_level(1);
}

music::~music()
{
    close();
}

int music::play(const char *path, int)
{
    log(LOG_DEBUG, "prompt %s", path);
    return 0;
}

music &music::instance(const std::string &gpio_root)
{
    // The root counts only on the call that creates the player; later calls ignore it.
    if (!the_player) the_player = new music(gpio_root);
    return *the_player;
}

void music::destroy()
{
    delete the_player;
    the_player = nullptr;
}
