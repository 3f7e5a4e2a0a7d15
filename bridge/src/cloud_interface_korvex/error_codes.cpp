/*
 * Looks up the text of a result code in a constant table.
 */
#include "cloud_interface_korvex/error_codes.h"

#include <map>

namespace velk {
namespace {
// Filled during static initialization and constant afterwards, so threads can search it without a
// lock.
const std::map<int, std::string> kErrorTexts = {
    {-5032, "fail"},
    {-5020, "device power off"},
    {-5018, "too busy"},
    {-5015, "device not found"},
    {-5005, "params error"},
    {-4007, "did error"},
    {-4006, "action in error"},
    {-4005, "prop value error"},
    {-4004, "inner error"},
    {-4003, "prop or action not exist"},
    {-4002, "prop not writable"},
    {-4001, "prop not readable"},
    {0, "ok"},
    {1, "underway"},
};
}  // namespace

std::string GetErrcodeString(int code)
{
    // A const map has no operator[], and find adds no entry for unknown codes.
    auto it = kErrorTexts.find(code);
    return it == kErrorTexts.end() ? std::string() : it->second;
}

}  // namespace velk
