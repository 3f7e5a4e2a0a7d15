/*
 * Finds a local address through libuv's interface list and converts between Wi-Fi channels and
 * frequencies by scanning one constant table in either direction. Nothing is remembered between
 * calls.
 */
#include "common/net_common_api.h"

#include <uv.h>

#include "base/log/rux_log.h"

namespace {

const char* const kNetCommonApiTag = "NetCommonAPI";

struct ChannelRow {
  int channel;
  int frequency;
};

constexpr ChannelRow kChannels[] = {
    {1, 2412},   {2, 2417},   {3, 2422},   {4, 2427},   {5, 2432},   {6, 2437},   {7, 2442},   {8, 2447},
    {9, 2452},   {10, 2457},  {11, 2462},  {12, 2467},  {13, 2472},  {14, 2484},  {36, 5180},  {40, 5200},
    {44, 5220},  {48, 5240},  {52, 5260},  {56, 5280},  {60, 5300},  {64, 5320},  {100, 5500}, {104, 5520},
    {108, 5540}, {112, 5560}, {116, 5580}, {120, 5600}, {124, 5620}, {128, 5640}, {132, 5660}, {136, 5680},
    {140, 5700}, {144, 5720}, {149, 5745}, {153, 5765}, {157, 5785}, {161, 5805}, {165, 5825},
};
// Adding or removing a row means changing this count too.
static_assert(sizeof(kChannels) / sizeof(kChannels[0]) == 39, "the channel table has 39 rows");

}  // namespace

int ChannelToFrequency(int channel) {
  for (const ChannelRow& r : kChannels) {
    if (r.channel == channel) return r.frequency;
  }
  return 0;
}

int FrequencyToChannel(int frequency) {
  for (const ChannelRow& r : kChannels) {
    if (r.frequency == frequency) return r.channel;
  }
  return 0;
}

// 36 and 5180 give true, 6 and 2412 give false. The 2.4 GHz frequencies, 2412 to 2484, fall in the
// gap between the two ranges.
bool Is5GChannelOrFrequency(int value) { return value > 5000 || (value >= 21 && value <= 2000); }

namespace rux {

std::string NetCommonAPI::getLocalIpAddress() {
  uv_interface_address_t* list = nullptr;
  int count = 0;
  // On failure the reset makes the loop and the release do nothing, and the result is empty.
  if (uv_interface_addresses(&list, &count) != 0) {
    list = nullptr;
    count = 0;
  }
  RUX_LOGD(kNetCommonApiTag, "Number of network interfaces: %d", count);
  std::string v4;
  std::string v6;
  // Walking backwards while overwriting leaves the earliest address: with IPv4 at indexes 1 and 3,
  // index 3 is stored first and then replaced by index 1.
  for (int i = count - 1; i >= 0; i--) {
    const uv_interface_address_t& a = list[i];
    RUX_LOGD(kNetCommonApiTag, "Name: %s", a.name);
    RUX_LOGD(kNetCommonApiTag, "Internal? %s", a.is_internal ? "Yes" : "No");
    if (a.is_internal) {
      RUX_LOGD(kNetCommonApiTag, "ignore internal ip");
      continue;
    }
    char buf[64] = {0};
    // The family field can be read through address4 for either kind of address, as both structures
    // keep it in the same place.
    if (a.address.address4.sin_family == AF_INET) {
      uv_ip4_name(&a.address.address4, buf, sizeof(buf));
      v4 = buf;
      RUX_LOGD(kNetCommonApiTag, "IPv4 address: %s", buf);
    } else if (a.address.address4.sin_family == AF_INET6) {
      uv_ip6_name(&a.address.address6, buf, sizeof(buf));
      v6 = buf;
      RUX_LOGD(kNetCommonApiTag, "IPv6 address: %s", buf);
    }
  }
  if (list != nullptr) uv_free_interface_addresses(list, count);
  return !v4.empty() ? v4 : v6;
}

std::string NetCommonAPI::getWirelessMacAddress() {
  RUX_LOGE(kNetCommonApiTag, "%s: not impl", "getWirelessMacAddress");
  return "00:00:00:00:00:00";
}

}  // namespace rux
