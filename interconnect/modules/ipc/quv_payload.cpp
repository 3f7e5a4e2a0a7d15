#include "ipc/quv_payload.h"

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/utils/string_utils.h"

namespace rux {
namespace payload {

namespace {

using Elements = std::map<int, std::vector<uint8_t>>;

// The list form of the apps element: a count, then each app id in one byte (below 0x40) or two
// (0x40 to 0x7F: six high bits, then the low byte), as (high, low) pairs. False when an id runs past
// the data or its first byte is 0x80 or more.
bool DecodeAppList(const uint8_t* p, size_t avail, std::vector<uint8_t>* value, size_t* used) {
  const size_t count = p[0];
  *used = 1;
  for (size_t i = 0; i < count; ++i) {
    if (*used >= avail) return false;
    const uint8_t b0 = p[*used];
    if (b0 < 0x40) {
      value->insert(value->end(), {0, b0});
      *used += 1;
    } else if (b0 < 0x80) {
      if (*used + 1 >= avail) return false;
      value->insert(value->end(), {static_cast<uint8_t>(b0 & 0x3F), p[*used + 1]});
      *used += 2;
    } else {
      return false;
    }
  }
  return true;
}

// One element's value from its header and the avail bytes after it at p: the bytes it used beyond
// the header, and whether it is stored. False when it runs past the data.
bool DecodeElement(uint8_t header, const uint8_t* p, size_t avail, std::vector<uint8_t>* value, size_t* used,
                   bool* store) {
  const int type = header & 0x0F;
  const uint8_t h = header >> 4;
  switch (type) {
    case QuvPayloadBase::kVersion:
      if (h == 1) {
        if (avail < 1) return false;
        *value = {static_cast<uint8_t>(p[0] >> 4), static_cast<uint8_t>(p[0] & 0x0F)};
        *used = 1;
      } else if (h == 2) {
        if (avail < 2) return false;
        *value = {p[0], p[1]};
        *used = 2;
      }
      break;
    case QuvPayloadBase::kApps:
      if (h != 0) {
        for (int k = 0; k < 4; ++k) {
          if (h & (1 << k)) value->insert(value->end(), {0, static_cast<uint8_t>(k + 1)});
        }
      } else if (avail >= 1) {
        return DecodeAppList(p, avail, value, used);
      }
      break;
    case QuvPayloadBase::kFlags:
      *value = {h};
      if (h & 0x08) {
        if (avail < 1) return false;
        value->push_back(p[0]);
        *used = 1;
      }
      break;
    case QuvPayloadBase::kName:
    case QuvPayloadBase::kIdHash:
    case QuvPayloadBase::kAppsDataRaw:
      if (avail < h) return false;
      value->assign(p, p + h);
      *used = h;
      *store = h != 0;
      break;
    case QuvPayloadBase::kDevType:
      if (header & 0x80) {
        if (avail < 3) return false;
        *value = {p[0], p[1], p[2], 0x80};
        *used = 3;
      } else {
        *value = {static_cast<uint8_t>(h & 0x07)};
      }
      break;
    case QuvPayloadBase::kSecurity:
    case QuvPayloadBase::kAppsDataNibble:
      *value = {h};
      break;
    case QuvPayloadBase::kAppsData: {
      size_t len = h;
      if (h == 0) {
        if (avail < 1) return false;
        len = p[0];
        *used = 1;
      }
      if (avail - *used < len) return false;
      value->assign(p + *used, p + *used + len);
      *used += len;
      break;
    }
    default:
      break;
  }
  return true;
}

// Walks the BLE elements from offset 2 into a map from element type to its value. False when an
// element runs past the data or a list-form app id is malformed; what was stored before stays.
bool WalkElements(const uint8_t* d, size_t n, Elements* out) {
  if (d == nullptr || n < 2) return false;
  size_t off = 2;
  while (off < n) {
    const uint8_t header = d[off];
    const int type = header & 0x0F;
    if (type >= QuvPayloadBase::kEnd) return true;
    size_t used = 0;
    bool store = true;
    std::vector<uint8_t> value;
    if (!DecodeElement(header, d + off + 1, n - off - 1, &value, &used, &store)) return false;
    if (store) {
      auto it = out->find(type);
      if (it == out->end()) {
        out->emplace(type, std::move(value));
      } else if (type == QuvPayloadBase::kName || type == QuvPayloadBase::kAppsDataNibble) {
        it->second.insert(it->second.end(), value.begin(), value.end());
      }
    }
    off += 1 + used;
  }
  return true;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Decimal text as the C library reads it: leading blanks, a sign, the digits up to the first other
// character; no digits give 0 and the value saturates at the int32 bounds.
int32_t ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t{1} << 31);
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()),
                                                std::numeric_limits<int32_t>::min()));
}

// Appends the ids of a JSON number or list of numbers; false for anything else.
bool ReadAppsJson(const std::string& text, std::vector<uint16_t>* apps) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  const auto one = [&](const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      apps->push_back(static_cast<uint16_t>(v.get<uint64_t>()));
    } else if (v.is_number_integer()) {
      apps->push_back(static_cast<uint16_t>(v.get<int64_t>()));
    } else {
      return false;
    }
    return true;
  };
  if (!doc.is_array()) return one(doc);
  for (const auto& v : doc) {
    if (!one(v)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<QuvAppDataPayload> QuvPayloadBase::MakeDataPayload(const std::string& bytes) {
  return std::make_shared<QuvAppDataPayload>(bytes);
}

std::shared_ptr<QuvAppDataPayload> QuvPayloadBase::MakeNamePayload(const std::string& bytes) {
  if (!bytes.empty() && static_cast<uint8_t>(bytes.back()) == 0xFF) {
    const std::string kept = bytes.substr(0, std::min(bytes.size() - 1, QuvAppDataPayload::kMaxSize - 2));
    return MakeDataPayload(Utf8SafeCopy(kept) + "..");
  }
  return MakeDataPayload(Utf8SafeCopy(bytes.substr(0, QuvAppDataPayload::kMaxSize)));
}

bool QuvPayloadBase::DecodeBle(const uint8_t* data, size_t length) {
  Elements el;
  WalkElements(data, length, &el);  // a failed walk still leaves its earlier elements
  for (int required : {kVersion, kApps, kFlags, kIdHash}) {
    if (el.find(required) == el.end()) return false;
  }
  truncated = length != 0 && length < static_cast<size_t>(data[0]) + 2;
  const std::vector<uint8_t>& version = el[kVersion];
  versionMajor = version.size() >= 2 ? version[0] : 0;
  versionMinor = version.size() >= 2 ? version[1] : 0;
  const std::vector<uint8_t>& ids = el[kApps];
  apps.clear();
  for (size_t i = 0; i + 1 < ids.size(); i += 2) apps.push_back(static_cast<uint16_t>(ids[i] << 8 | ids[i + 1]));
  flags = el[kFlags];
  if (el.count(kName)) namePayload = MakeNamePayload(AsString(el[kName]));
  idHashPayload = MakeDataPayload(AsString(el[kIdHash]));
  auto it = el.find(kDevType);
  if (it != el.end() && !it->second.empty()) {
    uint32_t v = 0;
    for (size_t i = 0; i < it->second.size(); ++i) v |= static_cast<uint32_t>(it->second[i]) << (8 * i);
    dev = static_cast<int32_t>(v);
  }
  it = el.find(kSecurity);
  if (it != el.end() && !it->second.empty()) sec = it->second[0];
  if (versionMajor != 0) {
    it = el.find(kAppsData);
    return it == el.end() || DecodeAppsData(AsString(it->second));
  }
  it = el.find(kAppsDataNibble);
  if (it == el.end()) it = el.find(kAppsDataRaw);
  if (it == el.end()) return false;
  appsData = {AsString(it->second)};
  return true;
}

bool QuvPayloadBase::DecodeAppsData(const std::string& value) {
  if (value.empty()) return false;
  std::vector<bool> bits;
  size_t pos = 0;
  for (;;) {
    const uint8_t b = static_cast<uint8_t>(value[pos++]);
    for (int k = 0; k < 7; ++k) bits.push_back((b >> k) & 1);
    if (pos >= value.size()) return false;
    if (!(b & 0x80)) break;
  }
  if (bits.size() < apps.size()) {
    appsDataMalformed = true;
    return false;
  }
  appsData.clear();
  for (size_t i = 0; i < apps.size(); ++i) {
    if (!bits[i]) {
      appsData.emplace_back();
      continue;
    }
    if (pos >= value.size() || value.size() - pos - 1 < static_cast<uint8_t>(value[pos])) {
      appsDataMalformed = true;
      return false;
    }
    const size_t len = static_cast<uint8_t>(value[pos++]);
    appsData.push_back(value.substr(pos, len));
    pos += len;
  }
  return true;
}

bool QuvPayloadBase::EncodeAppsData(std::vector<uint8_t>& out) const {
  return appsData.size() == apps.size() && AppendAppsData(appsData, out);
}

bool QuvPayloadBase::AppendAppsData(const std::vector<std::string>& entries, std::vector<uint8_t>& out) {
  // Seven app bits per bitmap byte, bit 7 for "another byte follows": the form every reader takes.
  std::vector<uint8_t> value;
  const size_t n = entries.size();
  for (size_t i = 0; i == 0 || i < n; i += 7) {
    const size_t bits = std::min<size_t>(7, n - std::min(n, i));
    uint8_t b = static_cast<uint8_t>((1u << bits) - 1);
    if (i + 7 < n) b |= 0x80;
    value.push_back(b);
  }
  for (const std::string& entry : entries) {
    if (entry.size() > 255) return false;
    value.push_back(static_cast<uint8_t>(entry.size()));
    value.insert(value.end(), entry.begin(), entry.end());
  }
  if (value.size() > 255) return false;
  if (value.size() <= 15) {
    out.push_back(static_cast<uint8_t>(value.size() << 4 | kAppsData));
  } else {
    out.push_back(kAppsData);
    out.push_back(static_cast<uint8_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
  return true;
}

const std::vector<uint8_t>& QuvPayloadBase::Encode() {
  if (!encoded_.empty() || apps.empty()) return encoded_;
  std::vector<uint8_t> body = {headerByte, 0x10, static_cast<uint8_t>((versionMajor & 0x0F) << 4 | (versionMinor & 0x0F))};

  // Ids go out ascending, and the apps-data entries with them: a reader pairs entry i with the
  // i-th id it decoded. Ids the list form cannot hold are left out with their entries.
  std::vector<size_t> order(apps.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) { return apps[a] < apps[b]; });
  order.erase(std::remove_if(order.begin(), order.end(), [this](size_t i) { return apps[i] >= 16383; }), order.end());
  if (order.size() > 255) order.resize(255);
  std::vector<uint16_t> ids;
  for (size_t i : order) ids.push_back(apps[i]);
  if (ids.empty()) ids = {apps.front()};  // only unwritable ids: an empty list, as before
  // The bitmap form only for ids 1 to 4: an id 0 would leave the header 0x01, the list form's.
  const bool bitmap = ids.size() <= 4 && ids.front() >= 1 && ids.back() <= 4;
  if (bitmap) {
    uint8_t bits = 0;
    for (uint16_t id : ids) bits |= static_cast<uint8_t>(1u << (id - 1));
    body.push_back(static_cast<uint8_t>(bits << 4 | kApps));
  } else {
    body.push_back(kApps);
    const size_t count_at = body.size();
    body.push_back(0);
    uint8_t count = 0;
    for (uint16_t id : ids) {
      if (id >= 16383) continue;
      if (id < 64) {
        body.push_back(static_cast<uint8_t>(id));
      } else {
        body.push_back(static_cast<uint8_t>(0x40 + id / 256));
        body.push_back(static_cast<uint8_t>(id % 256));
      }
      ++count;
    }
    body[count_at] = count;
  }

  if (!flags.empty()) {
    // Bit 3 of the header's nibble announces the second flags byte, so it is set exactly when one
    // is written.
    const bool second = flags.size() >= 2;
    body.push_back(static_cast<uint8_t>(((flags[0] & 0x07) | (second ? 0x08 : 0)) << 4 | kFlags));
    if (second) body.push_back(flags[1]);
  }
  if (idHashPayload) {
    const std::vector<uint8_t>& id = idHashPayload->GetBytes();
    const size_t len = std::min<size_t>(id.size(), 15);  // peers use the first 3 bytes
    body.push_back(static_cast<uint8_t>(len << 4 | kIdHash));
    body.insert(body.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(len));
  }
  if (!flags.empty() && !(flags[0] & 0x01)) {
    const uint32_t d = static_cast<uint32_t>(dev);
    if (d <= 7) {
      body.push_back(static_cast<uint8_t>(d << 4 | kDevType));
    } else {
      // The short form holds three bits; a larger type goes in the long form, which readers take as
      // 0x80000000 plus the low 24 bits.
      body.insert(body.end(), {static_cast<uint8_t>(0x80 | kDevType), static_cast<uint8_t>(d),
                               static_cast<uint8_t>(d >> 8), static_cast<uint8_t>(d >> 16)});
    }
    body.push_back(static_cast<uint8_t>((sec & 0x0F) << 4 | kSecurity));
  }
  if (!appsData.empty() && appsData.size() == apps.size()) {
    std::vector<std::string> entries;
    for (size_t i : order) entries.push_back(appsData[i]);
    AppendAppsData(entries, body);
  }
  if (namePayload) {
    const size_t room = body.size() >= 16 ? 0 : std::min<size_t>(16 - body.size(), 15);
    const std::vector<uint8_t>& n = namePayload->GetBytes();
    const std::string cut = Utf8SafeCopy(std::string(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(std::min(room, n.size()))));
    if (!cut.empty()) {  // a bare name header would carry nothing
      body.push_back(static_cast<uint8_t>(cut.size() << 4 | kName));
      body.insert(body.end(), cut.begin(), cut.end());
    }
  }
  if (body.size() + 1 > kMaxBlePayload) return encoded_;
  lengthByte = static_cast<uint8_t>(body.size() - 1);
  encoded_.reserve(body.size() + 1);
  encoded_.push_back(lengthByte);
  encoded_.insert(encoded_.end(), body.begin(), body.end());
  return encoded_;
}

bool QuvPayloadBase::DecodeBonjour(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  // An apps-data value read before any app id cannot be matched to the apps: the record keeps one
  // empty entry per app instead.
  bool appsDataEarly = false;
  const auto finish = [&](bool result) {
    if (appsDataEarly && !apps.empty()) appsData.assign(apps.size(), std::string());
    return result;
  };
  size_t off = 0;
  while (off < length) {
    const size_t len = data[off];
    if (len == 0 || length - off - 1 < len) return finish(false);
    const std::string entry(reinterpret_cast<const char*>(data + off + 1), len);
    off += 1 + len;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = entry.substr(0, eq);
    const std::string value = entry.substr(eq + 1);
    if (key == "idHash") {
      idHashPayload = MakeDataPayload(base64::decode(value, true));
    } else if (key == "dev") {
      dev = ReadDecimal(value);
    } else if (key == "sec") {
      sec = static_cast<uint8_t>(ReadDecimal(value));
    } else if (key == "apps") {
      if (!ReadAppsJson(value, &apps)) appsMalformed = true;
    } else if (key == "name") {
      namePayload = MakeNamePayload(value);
    } else if (key == "flags") {
      const std::string f = base64::decode(value, true);
      flags.assign(f.begin(), f.end());
    } else if (key == "version") {
      const uint32_t v = static_cast<uint32_t>(ReadDecimal(value));
      versionMajor = static_cast<uint8_t>(v >> 16);
      versionMinor = static_cast<uint8_t>(v);
    } else if (key == "appsData") {
      appsDataEarly = apps.empty();
      if (appsDataEarly) {
        appsData.clear();
      } else {
        // A false result alone is no fault: a value of bitmap bytes only (every entry empty)
        // reads false too. A mask shorter than the apps or an entry past the end is.
        appsDataMalformed = false;
        DecodeAppsData(base64::decode(value, true));
      }
    }
  }
  return finish(true);
}

}  // namespace payload
}  // namespace rux
