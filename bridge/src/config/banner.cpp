/*
 * Builds the banner text and writes it to standard output, with branch and build time fixed at
 * compile time.
 */
#include "config/banner.h"

#include <cstdio>

#ifndef PEMMIS_BRANCH
#define PEMMIS_BRANCH "unknown"
#endif
#ifndef PEMMIS_BUILD_DATE
// The build may define these values itself; otherwise they tell when this source was last
// compiled, not when the program was linked.
#define PEMMIS_BUILD_DATE __DATE__
#endif
#ifndef PEMMIS_BUILD_TIME
#define PEMMIS_BUILD_TIME __TIME__
#endif

namespace velk {

std::string banner_text()
{
    const std::string rule(35, '=');
    std::string text;
    text += rule + "\n";
    text += "== Nubra Pemmis                    \n";
    text += "== Revision: 1.0.7\n";
    text += std::string("== Branch  : ") + PEMMIS_BRANCH + "\n";
    text += std::string("== Build   : ") + PEMMIS_BUILD_DATE + " " + PEMMIS_BUILD_TIME + "\n";
    text += rule + "\n";
    return text;
}

}  // namespace velk

void PrintBasicInformation()
{
    std::string text = velk::banner_text();
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}
