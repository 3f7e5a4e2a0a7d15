/*
 * Packs an advertising record into TXT RDATA in two stages: the per-app data becomes one binary
 * block, then that block and the other fields become key=value strings, each stored behind its
 * length byte. BuildTxtRecord drives both stages and enforces the limits on a single string and on
 * the whole RDATA. Results are built in local buffers and handed over last, so a failure leaves
 * the caller's output as it was.
 */
#include "governor/bonjour/txt_record.h"

#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

namespace rux {
namespace bonjour {

namespace {

const char* const kTxtBaseTag = "BonjourImplBase";
const char* const kTxtImplTag = "PosixBonjourLinuxGovernor";

// Mask bytes (seven app bits each, bit 7 "another byte follows", always one byte without app
// bits at the end), then one length byte and the bytes of every non-empty app-data entry.
bool BuildAppsData(const ZebConnectAdvData& adv, std::string* block) {
  const std::vector<uint32_t>& apps = adv.apps();
  const std::vector<std::string>& data = adv.appsData();
  const size_t n = apps.size();
  // Ten apps need (10 + 6) / 7 = 2 bytes for their bits, and the added one is the closing byte, so
  // m is 3 and the mask starts as 80 80 00.
  const size_t m = ((n + 6) / 7 + 1) % 256;
  RUX_LOGD(kTxtBaseTag, "appsDataMaskIndexMax:%d", static_cast<int>(m));
  std::string mask(m, '\x80');
  if (m > 0) mask[m - 1] = '\0';
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += (i < data.size() ? data[i].size() : 0) + 1;
  std::string value;
  for (size_t i = 0; i < n && i < data.size(); ++i) {
    const size_t len = data[i].size();
    if (len == 0) continue;
    RUX_LOGD(kTxtBaseTag, "Adv newAppDataLen %d len: %d", static_cast<int>(i), static_cast<int>(len));
    if (i / 7 < m) {
      // App 8 sets bit 1 of mask byte 1, turning 80 into 82. An app without data keeps its bit
      // clear, so the mask tells which apps have an entry in value.
      mask[i / 7] = static_cast<char>(mask[i / 7] | (1u << (i % 7)));
      RUX_LOGD(kTxtBaseTag, "Adv appsDataMask %d: %d", static_cast<int>(i / 7), static_cast<uint8_t>(mask[i / 7]));
    }
    const size_t index = value.size();
    if (index + len + 1 > kAppsDataMax) {
      RUX_LOGE(kTxtBaseTag, "appsDataValueIndex[%d] + newAppDataLen[%d] > sizeof(appsDataValue)[%d], failed!",
               static_cast<int>(index), static_cast<int>(len), static_cast<int>(kAppsDataMax));
      return false;
    }
    RUX_LOGD(kTxtBaseTag, "Adv data %d len: %d", static_cast<int>(i), static_cast<int>(len));
    value += static_cast<char>(len > 255 ? 255 : len);
    value += data[i];
  }
  // total counts a length byte for every app, even one without data, so this test is stricter than
  // the size of the finished block.
  if (m + total > kAppsDataMax) {
    RUX_LOGE(kTxtBaseTag,
             "appsDataMaskIndexMax[%d] > sizeof(appdatas)[%d] or appdatas + appsDataMaskIndexMax[%d] > "
             "sizeof(appsDataValue)[%d], failed!",
             static_cast<int>(m), static_cast<int>(kAppsDataMax), static_cast<int>(m), static_cast<int>(kAppsDataMax));
    return false;
  }
  *block = mask + value;
  RUX_LOGD(kTxtBaseTag, "Adv totalLen: %d", static_cast<int>(block->size()));
  RUX_LOGD(kTxtBaseTag, "Adv appsDataTotalLenMax: %d", static_cast<int>(total));
  return true;
}

}  // namespace

bool AdvDataToTxtList(const ZebConnectAdvData& adv, std::vector<std::string>* list) {
  std::string block;
  if (!BuildAppsData(adv, &block)) return false;
  // Major 1 and minor 2 give 65536 + 2 = 65538, sent as decimal text; the minor part must stay
  // below 65536 or it spills into the major part.
  const uint32_t version = (adv.versionMajor() << 16) | adv.versionMinor();
  std::string apps;
  for (uint32_t id : adv.apps()) apps += std::to_string(id) + ", ";
  // Cuts the last separator, so apps 3 and 5 give "3, 5"; without the test, an empty string would
  // make the size wrap around.
  if (!apps.empty()) apps.resize(apps.size() - 2);
  RUX_LOGD(kTxtBaseTag, "flag:%s", adv.flags().c_str());
  const std::string flags = base64::encode(adv.flags());
  RUX_LOGD(kTxtBaseTag, "flag base64:%s", flags.c_str());
  const std::string idHash = base64::encode(adv.idHash());
  RUX_LOGD(kTxtBaseTag, "idHash base64:%s", idHash.c_str());
  list->push_back("version=" + std::to_string(version));
  list->push_back("apps=[" + apps + "]");
  list->push_back("flags=" + flags);
  list->push_back("name=" + adv.name());
  list->push_back("idHash=" + idHash);
  list->push_back("dev=" + std::to_string(adv.dev()));
  list->push_back("sec=" + std::to_string(adv.sec()));
  list->push_back("appsData=" + base64::encode(block));
  return true;
}

int8_t BuildTxtRecord(const ZebConnectAdvData& adv, std::string* out) {
  std::vector<std::string> list;
  if (!AdvDataToTxtList(adv, &list)) {
    RUX_LOGE(kTxtImplTag, "adv data to list failed!");
    return -7;
  }
  std::string rdata;
  for (const std::string& s : list) {
    RUX_LOGD(kTxtImplTag, "adv ele len : %d", static_cast<int>(s.size()));
    // One byte holds the length, hence 255. A 300-byte app-data block passes its own limit of 1024
    // but grows to 400 Base64 characters and is refused here.
    if (s.size() > 255) {
      RUX_LOGE(kTxtImplTag, "ele->length()[%d] > 255, failed!", static_cast<int>(s.size()));
      return -1;
    }
    if (rdata.size() + s.size() + 1 > kTxtRdataMax) {
      RUX_LOGE(kTxtImplTag, "tmpLen = %d, The maximum length[%d] of TXT data has been exceeded, fialed!",
               static_cast<int>(rdata.size() + s.size() + 1), static_cast<int>(kTxtRdataMax));
      return -1;
    }
    rdata += static_cast<char>(s.size());
    rdata += s;
  }
  RUX_LOGD(kTxtImplTag, "adv all len: %d", static_cast<int>(rdata.size()));
  *out = std::move(rdata);
  return 0;
}

}  // namespace bonjour
}  // namespace rux
