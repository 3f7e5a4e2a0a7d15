/*
 * Turns advertising records into payload bytes and received bytes back into records. Both decoders
 * run their input through a QuvPayloadBase and pass it to FromPayload, the one place that decides
 * whether a decoded payload is complete enough to become a record. ToBlePayload copies the fields
 * the opposite way and lets the payload class encode them. The remaining methods only read a
 * finished record.
 */
#include "ipc/zeb_connect_adv_data.h"

#include <stdio.h>

#include "base/log/rux_log.h"
#include "ipc/quv_payload.h"

namespace rux {

namespace {

const char* const kZebConnectAdvDataTag = "ZebConnectAdvData";

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", v);
  return buf;
}

void AppendHexBytes(std::string* out, const std::string& bytes) {
  char buf[8];
  // The unsigned loop variable matters: a byte 0x80 held in a signed char would print as
  // 0xffffff80 and overrun the two digits. Each byte takes five characters and the terminator,
  // which fits buf.
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof(buf), "0x%02x ", c);
    *out += buf;
  }
}

}  // namespace

// p is dereferenced unchecked, so callers must pass a payload. A missing name leaves name_ empty,
// whereas missing app ids or a missing id hash give null. advModes_ stays empty in a decoded
// record.
std::shared_ptr<ZebConnectAdvData> ZebConnectAdvData::FromPayload(const std::shared_ptr<payload::QuvPayloadBase>& p) {
  if (p->apps.empty() || !p->idHashPayload || p->idHashPayload->Length() == 0) return nullptr;
  auto rec = std::make_shared<ZebConnectAdvData>();
  rec->truncated_ = p->truncated;
  rec->versionMajor_ = p->versionMajor;
  rec->versionMinor_ = p->versionMinor;
  rec->apps_.assign(p->apps.begin(), p->apps.end());
  rec->flags_.assign(p->flags.begin(), p->flags.end());
  if (p->namePayload) rec->name_ = p->namePayload->Text();
  rec->idHash_ = p->idHashPayload->Text();
  rec->dev_ = static_cast<uint32_t>(p->dev);
  rec->sec_ = p->sec;
  rec->appsData_ = p->appsData;
  rec->payload_ = p;
  return rec;
}

std::shared_ptr<ZebConnectAdvData> ZebConnectAdvData::FromBlePayload(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  auto p = std::make_shared<payload::QuvPayloadBase>();
  if (!p->DecodeBle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return nullptr;
  return FromPayload(p);
}

std::shared_ptr<ZebConnectAdvData> ZebConnectAdvData::FromBonjourPayload(const std::string& bytes) {
  auto p = std::make_shared<payload::QuvPayloadBase>();
  p->DecodeBonjour(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The two malformed flags are tested before FromPayload so that each cause gets its own log
  // line.
  if (p->appsMalformed) {
    RUX_LOGW(kZebConnectAdvDataTag, "apps is not a JSON list of numbers");
    return nullptr;
  }
  if (p->appsDataMalformed) {
    RUX_LOGW(kZebConnectAdvDataTag, "appsData does not fit the apps list");
    return nullptr;
  }
  auto rec = FromPayload(p);
  if (!rec) RUX_LOGW(kZebConnectAdvDataTag, "idHash is NULL or length error!");
  return rec;
}

std::vector<uint8_t> ZebConnectAdvData::ToBlePayload() const {
  payload::QuvPayloadBase p;
  p.versionMajor = static_cast<uint8_t>(versionMajor_);
  p.versionMinor = static_cast<uint8_t>(versionMinor_);
  // Ids go out as 16 bits: 0x12345 is sent as 0x2345. ToString masks ids the same way.
  for (uint32_t id : apps_) p.apps.push_back(static_cast<uint16_t>(id));
  p.flags.assign(flags_.begin(), flags_.end());
  if (!name_.empty()) p.namePayload = payload::QuvPayloadBase::MakeDataPayload(name_);
  if (!idHash_.empty()) p.idHashPayload = payload::QuvPayloadBase::MakeDataPayload(idHash_);
  p.dev = static_cast<int32_t>(dev_);
  p.sec = sec_;
  p.appsData = appsData_;
  return p.Encode();
}

// Unequal lists are logged but still searched up to the shorter length: with three apps and two
// entries, the third app gets an empty string. With duplicate ids the first match wins.
std::string ZebConnectAdvData::GetAppData(uint32_t appId) const {
  if (apps_.size() != appsData_.size()) {
    RUX_LOGW(kZebConnectAdvDataTag, "appsSize = %d", static_cast<int>(apps_.size()));
    RUX_LOGW(kZebConnectAdvDataTag, "appsDataSize = %d", static_cast<int>(appsData_.size()));
    RUX_LOGW(kZebConnectAdvDataTag, "appsSize != appsDataSize !!!");
  }
  for (size_t i = 0; i < apps_.size() && i < appsData_.size(); ++i) {
    if (apps_[i] == appId) return appsData_[i];
  }
  return std::string();
}

std::string ZebConnectAdvData::ToString() const {
  std::string s = "ZebConnectAdvData: version=" + Hex(versionMajor_) + "." + Hex(versionMinor_) + "\napps=";
  for (uint32_t id : apps_) s += Hex(id & 0xFFFF) + " ";
  s += "\ndev=" + Hex(dev_) + "\nflags=";
  for (unsigned char f : flags_) s += Hex(f) + " ";
  s += "\nname_=" + name_ + "\nidHash_=";
  AppendHexBytes(&s, idHash_);
  s += "\nappsData=";
  for (const std::string& entry : appsData_) {
    s += "[";
    AppendHexBytes(&s, entry);
    s += "] ";
  }
  return s;
}

}  // namespace rux
