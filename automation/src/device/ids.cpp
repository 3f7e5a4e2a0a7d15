/*
 * Turns names into 32-bit ids. The constructor looks a name up in one process-wide table, and both
 * translate() methods split its number into the halves that value() joins again.
 */
#include "device/ids.h"

#include <unordered_map>

StringIntern::StringIntern(const std::string &name)
{
    // Built on first use, kept until the process ends.
    static std::unordered_map<std::string, uint32_t> table;
    static uint32_t counter = 0;
    auto it = table.find(name);
    if (it == table.end()) it = table.emplace(name, ++counter).first;
    id = it->second;
}

namespace device {

void PropertyId::translate(const std::string &name)
{
    uint32_t n = StringIntern(name).id;
    // Number 65537 gives low 1 and high 1; value() makes 65537 of them again.
    low = uint16_t(n & 0xFFFF);
    high = uint16_t(n >> 16);
    kind = Named;
}

PropertyId PropertyId::named(const std::string &name)
{
    PropertyId id;
    id.translate(name);
    return id;
}

void EventId::translate(const std::string &name)
{
    uint32_t n = StringIntern(name).id;
    low = uint16_t(n & 0xFFFF);
    high = uint16_t(n >> 16);
}

EventId EventId::named(const std::string &name)
{
    EventId id;
    id.translate(name);
    return id;
}

}  // namespace device
