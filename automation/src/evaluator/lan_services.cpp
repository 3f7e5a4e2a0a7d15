#include "evaluator/lan_services.h"

namespace evaluator {

namespace {
LanServices none;
LanServices *current = &none;
}  // namespace

LanServices &LanServices::get()
{
    return *current;
}

void LanServices::install(LanServices *services)
{
    current = services ? services : &none;
}

}  // namespace evaluator
