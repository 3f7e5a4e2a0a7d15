// main() of a program's combined unit-test executable, <build>/tests/<prefix>unit_tests.
//
// Every tests/<name>_test.cpp of the program is linked into that one file, which saves a link
// step per test source. It is run through a link named like the test program it stands for,
// <build>/tests/<prefix><name>_test, and then runs only the tests defined in <name>_test.cpp, so
// each test source still runs alone in a process of its own, as its own ctest entry. A
// --gtest_filter given on the command line narrows that selection further.
//
// Compiled once for every program; the executable's own small generated source defines
// unit_test_prefix (e.g. "ostrel_") and unit_test_sources, the comma-separated names of the test
// sources linked in (e.g. "zcl_test,ota_test"): a test registered from any other file (say a
// header of shared test cases) would belong to no entry and never run, so it is an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

extern const char unit_test_prefix[];
extern const char unit_test_sources[];

namespace {

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

std::string base_name(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// GoogleTest's pattern language: '*' any run of characters, '?' one character.
bool glob_match(const char *pattern, const char *name)
{
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool any_match(const std::string &patterns, const std::string &name)
{
    for (const std::string &pattern : split(patterns, ':')) {
        if (glob_match(pattern.c_str(), name.c_str())) return true;
    }
    return false;
}

// A filter "POSITIVE[-NEGATIVE]" as GoogleTest reads it; an empty positive part means "*".
bool filter_accepts(const std::string &filter, const std::string &name)
{
    size_t dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    if (!any_match(positive, name)) return false;
    return dash == std::string::npos || !any_match(filter.substr(dash + 1), name);
}

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    const std::string prefix = unit_test_prefix;
    const std::vector<std::string> listed = split(unit_test_sources, ',');
    const std::set<std::string> sources(listed.begin(), listed.end());

    const std::string self = base_name(argv[0]);
    std::string source;
    if (self.compare(0, prefix.size(), prefix) == 0) source = self.substr(prefix.size());
    if (sources.count(source) == 0) {
        std::fprintf(stderr, "%s: run this file through the link of one of its test programs:\n", self.c_str());
        for (const std::string &name : sources) std::fprintf(stderr, "  %s%s\n", prefix.c_str(), name.c_str());
        return 2;
    }

    // Every test must come from one of the sources linked in, or no entry would ever run it.
    const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
    const std::string user_filter = GTEST_FLAG_GET(filter);
    std::string selected;
    bool stray = false;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const testing::TestSuite &suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo &info = *suite.GetTestInfo(t);
            std::string file = base_name(info.file());
            std::string stem = file.substr(0, file.rfind(".cpp"));
            std::string name = std::string(info.test_suite_name()) + "." + info.name();
            if (file.size() < 4 || file.compare(file.size() - 4, 4, ".cpp") != 0 || sources.count(stem) == 0) {
                std::fprintf(stderr, "%s: test %s is defined in %s, which is no test source of this program\n",
                             self.c_str(), name.c_str(), info.file());
                stray = true;
                continue;
            }
            if (stem != source || !filter_accepts(user_filter, name)) continue;
            if (!selected.empty()) selected += ':';
            selected += name;
        }
    }
    if (stray) return 2;
    // A filter no test name can match when nothing is selected.
    GTEST_FLAG_SET(filter, selected.empty() ? std::string("-*") : selected);
    return RUN_ALL_TESTS();
}
