/*
 * Handles one outgoing invitation at a time and, separately, the latest incoming one. Outgoing
 * requests enter through InviteConnection, which starts an advert or writes a letter and then
 * lists the invitation; abort, notification and timeout all end in StopInvite. Incoming adverts go
 * from the discovery callback through an id check into a letter and on to the app's callback. The
 * timer tick expires both kinds. Locks go in the order api_mutex_, then list_mutex_; env_mutex_ is
 * held just long enough to copy or replace settings, and the app's callback runs with none of them
 * held.
 */
#include "invite/invite_manager.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <string.h>

#include <atomic>

#include "InvitationProto.pb.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "common/wifi_link_config.h"
#include "identity/endpoint.h"
#include "identity/zeb_identity.h"
#include "ipc/zeb_connect_adv_data.h"

namespace rux {

namespace {

const char* const kInviteManagerTag = "InviteManager";
constexpr uint32_t kBitInviting = 1u << 0;
constexpr uint32_t kBitInvited = 1u << 1;
// One channel byte, three id-hash characters and one random-key byte make the shortest text the
// invited side can take apart.
constexpr size_t kConnectInfoMin = 5;
constexpr uint32_t kLetterVersion = 0x10006;
constexpr const char* kSdkVersion = "2.10.57";

// StopInvite and RmvInvitingClient match contexts by this id, not by pointer. It is atomic because
// contexts can be created on different threads without a lock.
std::atomic<uint32_t> g_next_context_id{1};

InviteEnvironment DefaultEnvironment() {
  InviteEnvironment env;
  env.shortIdHash = [] { return ZebIdentity::getInstance().getShortIdHash(); };
  env.deviceName = [] { return ZebIdentity::getInstance().getDeviceName(); };
  env.deviceType = [] { return ZebIdentity::getInstance().getDeviceType(); };
  // No Bluetooth platform object is installed on this device: the address is zero.
  env.localBtAddress = [](uint8_t* buffer, size_t length) { memset(buffer, 0, length); };
  // The negative code makes StartInviteByBle fail, so a BLE invitation ends in kInviteInvalid
  // until SetEnvironment supplies an advertiser.
  env.startBleAdvert = [](const std::vector<uint32_t>&, const std::string&, uint32_t) {
    RUX_LOGE(kInviteManagerTag, "no BLE advertiser on this device");
    return -1;
  };
  env.stopBleAdvert = [] {};
  env.peerKnown = [](const std::string& id_hash) {
    Endpoint peer;
    peer.setIdHash(id_hash);
    return peer.readFromStorage();
  };
  return env;
}

// The serialised message is binary and may hold zero bytes; Base64 turns it into plain text that
// can be handed over.
std::string EncodeLetter(const InvitationProto::InviteLetter& letter) {
  return base64::encode(letter.SerializeAsString());
}

}  // namespace

// The timeout counts from this moment, not from InviteConnection, so a context kept for a while
// before use has that much less time left.
InviteContext::InviteContext() : id(g_next_context_id++), startTime(Timer::Now()) {}

InviteManager& InviteManager::GetInstance() {
  static InviteManager instance;
  return instance;
}

InviteManager::InviteManager()
    : env_(DefaultEnvironment()), invite_key_(ProvisionedWifiSecrets().invite_key), timer_(this, "InviteManager") {}

void InviteManager::Init() {
  RUX_LOGI(kInviteManagerTag, "InviteManager init.");
  timer_.SetCallback(this);
  std::lock_guard<std::mutex> lock(list_mutex_);
  // Invitations or an invited flag left over from before a DeInit count as work, so the tick
  // resumes for them here.
  ArmTickLocked();
}

// Stops only the tick. Listed invitations and the state bits stay, and nothing times out until
// something arms the tick again.
void InviteManager::DeInit() {
  RUX_LOGI(kInviteManagerTag, "InviteManager befor DeInit");
  std::lock_guard<std::mutex> lock(list_mutex_);
  if (timer_.IsStarted()) timer_.Stop();
}

// The tick has work only while an invitation runs or an invited flag waits to be cleaned: it runs
// then and stops after. Under list_mutex_.
void InviteManager::ArmTickLocked() {
  // Both branches look at IsStarted, so calling this again with nothing changed does nothing.
  const bool work = !invitingClientList_.empty() || (state_ & kBitInvited);
  if (work && !timer_.IsStarted()) timer_.Start(kTickMs);
  if (!work && timer_.IsStarted()) timer_.Stop();
}

void InviteManager::SetEnvironment(InviteEnvironment env) {
  std::lock_guard<std::mutex> lock(env_mutex_);
  env_ = std::move(env);
}

void InviteManager::SetInviteKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(env_mutex_);
  invite_key_ = key;
}

// Returns a copy so that callers run the functions without env_mutex_ held. A replacement made
// meanwhile does not alter the copy in use.
InviteEnvironment InviteManager::Env() {
  std::lock_guard<std::mutex> lock(env_mutex_);
  return env_;
}

// Forgets invitations without calling stopBleAdvert. A running tick finds no work at its next run
// and stops itself.
void InviteManager::Reset() {
  std::lock_guard<std::mutex> api(api_mutex_);
  std::lock_guard<std::mutex> lock(list_mutex_);
  invitingClientList_.clear();
  state_ = 0;
  lastInvited_.reset();
}

// The end is inclusive: with startTime 1000 and timeout 10000 the context expires at 11000. A
// timeout of 0 expires at the first tick, and a negative clock value expires nothing.
bool InviteManager::Expired(const InviteContext& c, int64_t now) { return now >= 0 && now - c.startTime >= c.timeout; }

int InviteManager::InviteConnection(std::shared_ptr<InviteContext> context) {
  std::lock_guard<std::mutex> api(api_mutex_);
  RUX_LOGI(kInviteManagerTag, "InviteConnection");
  if (!context || context->kind == InviteContext::kNone || context->timeout < 0 || context->appIds.empty()) {
    RUX_LOGE(kInviteManagerTag, "InviteConnection context invalid");
    return kInviteInvalid;
  }
  {
    // The list lock is released before StartInvite, which takes it again, as the mutex is not
    // recursive. Holding api_mutex_ for the whole call keeps a second caller from getting in
    // between this check and the setting of the bit.
    std::lock_guard<std::mutex> lock(list_mutex_);
    if (state_ & kBitInviting) {
      RUX_LOGE(kInviteManagerTag, "InviteConnection is busy");
      return kInviteBusy;
    }
  }
  if (StartInvite(context) < 0) {
    RUX_LOGE(kInviteManagerTag, "StartInvite failed");
    return kInviteInvalid;
  }
  context->result = kInviteStarted;
  return kInviteStarted;
}

int InviteManager::StartInvite(const std::shared_ptr<InviteContext>& context) {
  RUX_LOGI(kInviteManagerTag, "StartInvite");
  if (context->kind == InviteContext::kLetter) {
    if (context->connect_type == 2 && StartLetter(context, "StartInviteByConnGcSoftAP") < 0) {
      RUX_LOGE(kInviteManagerTag, "StartInviteByConnGcSoftAP failed");
      return kInviteInvalid;
    }
    if (context->connect_type == 32 && StartLetter(context, "StartInviteByConnCoap") < 0) {
      RUX_LOGE(kInviteManagerTag, "StartInviteByConnCoap failed");
      return kInviteInvalid;
    }
  } else if (context->kind == InviteContext::kBle) {
    if (StartInviteByBle(context) < 0) {
      RUX_LOGE(kInviteManagerTag, "StartInviteByBle failed");
      return kInviteInvalid;
    }
  } else {
    RUX_LOGE(kInviteManagerTag, "InviteConnection param invalid");
    return kInviteInvalid;
  }
  // Listed only once the advert or letter has succeeded, so a failed start leaves neither an entry
  // nor the busy bit behind.
  auto client = std::make_shared<InviteClient>();
  client->context = context;
  std::lock_guard<std::mutex> lock(list_mutex_);
  invitingClientList_.push_back(client);
  state_ |= kBitInviting;
  ArmTickLocked();
  return kInviteStarted;
}

int InviteManager::StartInviteByBle(const std::shared_ptr<InviteContext>& context) {
  RUX_LOGI(kInviteManagerTag, "StartInviteByBle");
  if (!context->endpoint) {
    RUX_LOGE(kInviteManagerTag, "StartInviteByBle endPoint is null");
    return kInviteInvalid;
  }
  // The order matches what the invited side reads: channel first, id prefix at offsets 1 to 3,
  // random key last. Channel 6, id hash "Kab9" and key 0x41 give the five bytes 06 'K' 'a' 'b' 41.
  // With an id hash under three characters the prefix is left out, and the two bytes that remain
  // are below kConnectInfoMin, so HandleInvitationFound would ignore them.
  std::string text(1, static_cast<char>(context->channel & 0xff));
  const std::string id = context->endpoint->getIdHash();
  if (id.size() >= 3) text += id.substr(0, 3);
  text.push_back(static_cast<char>(context->randomKey));
  return Env().startBleAdvert(context->appIds, text, static_cast<uint32_t>(context->timeout));
}

// Sends nothing itself: the result is the text in c->letter. The what argument only labels the log
// line.
int InviteManager::StartLetter(const std::shared_ptr<InviteContext>& c, const char* what) {
  RUX_LOGI(kInviteManagerTag, "%s", what);
  InviteEnvironment env = Env();
  InvitationProto::InviteLetter letter;
  letter.set_connect_type(static_cast<int32_t>(c->connect_type));
  letter.set_channel(c->channel);
  letter.set_mac_addr(c->mac);
  letter.set_pwd(c->pwd);
  letter.set_ssid(c->ssid);
  letter.set_id_hash(env.shortIdHash ? env.shortIdHash() : std::string());
  letter.set_name(env.deviceName ? env.deviceName() : std::string());
  // The environment fills the whole 8-byte buffer, but the letter carries the first 6 bytes. The
  // length is given explicitly because an address may contain zero bytes.
  uint8_t bt[8] = {0};
  if (env.localBtAddress) env.localBtAddress(bt, sizeof(bt));
  letter.set_bt_addr(std::string(reinterpret_cast<char*>(bt), 6));
  letter.set_letter_flag(1);
  letter.set_letter_version(kLetterVersion);
  letter.set_sdk_version(kSdkVersion);
  letter.set_letter_role(2);
  for (size_t i = 0; i < c->appIds.size(); i++) {
    InvitationProto::App* app = letter.add_apps();
    app->set_app_id(c->appIds[i]);
    // Three ids with one name give three apps, the last two without a name.
    if (i < c->appNames.size()) app->set_app_name(c->appNames[i]);
  }
  letter.set_device_type(env.deviceType ? env.deviceType() : 0);
  letter.set_letter_mode(2);
  letter.set_coap_port(c->coapPort);
  letter.set_invite_type(c->invite_type);
  letter.set_disc_type(c->disc_type);
  letter.set_random_key(c->randomKey);
  c->letter = EncodeLetter(letter);
  c->result = kInviteStarted;
  return kInviteStarted;
}

int InviteManager::AbortInvitation(std::shared_ptr<InviteContext> context) {
  RUX_LOGI(kInviteManagerTag, "AbortInvitation");
  std::lock_guard<std::mutex> api(api_mutex_);
  return context ? StopInvite(context) : kInviteNotFound;
}

int InviteManager::NotifyInvited(std::shared_ptr<InviteContext> context) {
  RUX_LOGI(kInviteManagerTag, "NotifyInvited");
  std::lock_guard<std::mutex> api(api_mutex_);
  return context ? StopInvite(context) : kInviteNotFound;
}

// The caller must hold api_mutex_. The list lock covers only the lookup: it is dropped before the
// advert is stopped, so the environment's function runs without it and RmvInvitingClient can take
// it again.
int InviteManager::StopInvite(const std::shared_ptr<InviteContext>& context) {
  RUX_LOGI(kInviteManagerTag, "StopInvite");
  {
    std::lock_guard<std::mutex> lock(list_mutex_);
    std::shared_ptr<InviteClient> found;
    for (const auto& c : invitingClientList_) {
      if (c->context->id == context->id) found = c;
    }
    if (!found) return kInviteNotFound;
    if (found->state != 1) return kInviteNotInviting;
  }
  // A letter has nothing running that must be stopped; apart from the log line, only its list
  // entry goes.
  if (context->kind == InviteContext::kLetter && context->connect_type == 2) {
    RUX_LOGI(kInviteManagerTag, "StopInviteByConnGcSoftAP");
  } else if (context->kind == InviteContext::kLetter && context->connect_type == 32) {
    RUX_LOGI(kInviteManagerTag, "StopInviteByConnCoap");
  } else if (context->kind == InviteContext::kBle) {
    RUX_LOGI(kInviteManagerTag, "StopInviteByBle");
    InviteEnvironment env = Env();
    if (env.stopBleAdvert) env.stopBleAdvert();
  }
  RmvInvitingClient(context);
  return kInviteStopped;
}

void InviteManager::RmvInvitingClient(const std::shared_ptr<InviteContext>& context) {
  RUX_LOGI(kInviteManagerTag, "RmvInvitingClient");
  std::lock_guard<std::mutex> lock(list_mutex_);
  for (auto it = invitingClientList_.begin(); it != invitingClientList_.end();) {
    it = (*it)->context->id == context->id ? invitingClientList_.erase(it) : it + 1;
  }
  // The tick is not stopped here; if no work is left, its next run disarms it through
  // ArmTickLocked.
  if (invitingClientList_.empty()) state_ &= ~kBitInviting;
}

void InviteManager::OnTimer(const std::string&) {
  const int64_t now = Timer::Now();
  std::vector<std::shared_ptr<InviteContext>> expired;
  {
    // The API lock first, as the app client's calls take it: a stop from here never races an
    // abort. Expired invitations are stopped whether or not anyone listens, so a forgotten one
    // cannot block the next.
    std::lock_guard<std::mutex> api(api_mutex_);
    {
      std::lock_guard<std::mutex> lock(list_mutex_);
      // Expired contexts are collected first because StopInvite takes list_mutex_ itself and
      // erases from the list walked here.
      for (const auto& c : invitingClientList_) {
        if (c->state == 1 && Expired(*c->context, now)) expired.push_back(c->context);
      }
    }
    for (const auto& context : expired) {
      StopInvite(context);
      size_t remaining;
      {
        std::lock_guard<std::mutex> lock(list_mutex_);
        remaining = invitingClientList_.size();
      }
      RUX_LOGI(kInviteManagerTag, "invitingClientList_.size() = %d", static_cast<int>(remaining));
      // Whoever still holds the shared context can read the timeout from it, even when no callback
      // is set.
      context->result = kInviteTimeout;
    }
    std::lock_guard<std::mutex> lock(list_mutex_);
    // Apart from Reset, this is where the invited flag is cleared. Aborting or notifying leaves it
    // set, so a new incoming invitation has to wait until the last one has expired.
    if ((state_ & kBitInvited) && lastInvited_ && Expired(*lastInvited_, now)) {
      RUX_LOGI(kInviteManagerTag, "clean invited flags");
      state_ &= ~kBitInvited;
    }
    ArmTickLocked();
  }
  // Told without any of the manager's locks held: the callee may start or abort an invitation.
  if (InviteManagerCallback* cb = inviteCallback) {
    for (const auto& context : expired) cb->OnInviteTimeout(kInviteTimeout, context);
  }
}

bool InviteManager::DecodeLetter(const std::string& text, InvitationProto::InviteLetter* letter) {
  if (letter == nullptr || text.empty() || text.size() % 4 != 0) return false;
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t body = text.find_first_of('=');
  // Both searches must stop at the same place: either neither finds anything, or the first
  // character outside the alphabet is the first '='.
  if (text.find_first_not_of(alphabet) != body) return false;
  // Padding is one or two '=' at the very end. "QUI=" passes; "Q===" has three, and "QQ=A" goes on
  // after the padding, so both are rejected.
  if (body != std::string::npos && (text.size() - body > 2 || text.find_first_not_of('=', body) != std::string::npos)) {
    return false;
  }
  return letter->ParseFromString(base64::decode(text, false));
}

void InviteManager::OnInvitationFound(std::shared_ptr<Endpoint> peer, AdvDataPtr adv) { HandleInvitationFound(peer, adv); }

void InviteManager::HandleInvitationFound(const std::shared_ptr<Endpoint>& peer, const AdvDataPtr& adv) {
  RUX_LOGI(kInviteManagerTag, "HandleInvitationFound");
  if (!peer || !adv) {
    RUX_LOGE(kInviteManagerTag, "HandleInvitationFound: endPoint/advData is null");
    return;
  }
  RUX_LOGD(kInviteManagerTag, "advData = %s", adv->ToString().c_str());
  InviteEnvironment env = Env();
  const std::string local = env.shortIdHash ? env.shortIdHash() : std::string();
  auto context = std::make_shared<InviteContext>();
  {
    std::lock_guard<std::mutex> lock(list_mutex_);
    // The flag is tested and set under one hold of the lock, so of two adverts arriving together
    // only one is accepted. Repeats of an accepted advert are dropped here while the flag lasts.
    if (state_ & kBitInvited) {
      RUX_LOGI(kInviteManagerTag, "HandleInvitationFound server is busy");
      return;
    }
    const std::vector<std::string>& data = adv->appsData();
    // The advert must name this device: its characters 1 to 3 are compared with the first three of
    // the local id hash. The size test has to come first, because compare throws when offset 1
    // lies beyond the end of an empty string.
    if (data.empty() || data[0].size() < kConnectInfoMin || local.size() < 3 ||
        data[0].compare(1, 3, local, 0, 3) != 0) {
      RUX_LOGI(kInviteManagerTag, "HandleInvitationFound invit is not valid");
      return;
    }
    state_ |= kBitInvited;
    context->kind = InviteContext::kBle;
    context->timeout = kInvitedTimeoutMs;
    context->endpoint = peer;
    lastInvited_ = context;
    ArmTickLocked();
  }
  if (!GenerateConnectInfo(adv, context)) {
    RUX_LOGI(kInviteManagerTag, "GenerateConnectInfo failed");
    return;
  }
  context->result = 0;
  if (InviteManagerCallback* cb = inviteCallback) cb->OnInvitationReceived(0, context);
}

// Fills 64 bytes with the random key, encrypts them with AES-128-CBC, takes an HMAC-SHA256 of the
// result under the same key and keeps 16 Base64 characters. Nothing else goes in, so the same key
// and byte give the same password each time.
std::string InviteManager::DerivePassword(const std::string& key, uint8_t random_key) {
  if (key.size() != 16) return std::string();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  unsigned char block[64];
  unsigned char cipher[64];
  // CBC overwrites the IV as it runs, so it is a writable local, zeroed afresh for each call.
  unsigned char iv[16] = {0};
  memset(block, random_key, sizeof(block));
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int ret = mbedtls_aes_setkey_enc(&aes, k, 128);
  if (ret == 0) ret = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, sizeof(block), iv, block, cipher);
  mbedtls_aes_free(&aes);
  if (ret != 0) {
    RUX_LOGE(kInviteManagerTag, "! mbedtls_aes_crypt_cbc() failed, ret =  %d\n", ret);
    return std::string();
  }
  unsigned char digest[64] = {0};  // the HMAC, then 32 zero bytes: both are encoded
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  // The last argument, 1, asks for the HMAC buffers that the hmac calls below need.
  ret = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
  if (ret != 0) {
    RUX_LOGE(kInviteManagerTag, "! mbedtls_md_setup() failed, ret =  %d\n", ret);
  } else {
    ret = mbedtls_md_hmac_starts(&md, k, 16);
    if (ret == 0) ret = mbedtls_md_hmac_update(&md, cipher, sizeof(cipher));
    if (ret == 0) ret = mbedtls_md_hmac_finish(&md, digest);
  }
  mbedtls_md_free(&md);
  if (ret != 0) return std::string();
  // Sixteen Base64 characters carry 12 bytes, so the password comes from the first 12 bytes of the
  // HMAC; the zero half lies beyond the cut.
  return base64::encode(std::string(reinterpret_cast<char*>(digest), sizeof(digest))).substr(0, 16);
}

bool InviteManager::GenerateConnectInfo(const AdvDataPtr& adv, const std::shared_ptr<InviteContext>& context) {
  const std::vector<std::string>& data = adv->appsData();
  if (data.empty() || data[0].size() < kConnectInfoMin) return false;
  // The cast through uint8_t matters where char is signed: byte 0xA5 must give 165, not -91.
  const int channel = static_cast<uint8_t>(data[0].front());
  const uint8_t random_key = static_cast<uint8_t>(data[0].back());
  RUX_LOGD(kInviteManagerTag, "GenerateConnectInfo channel %d", channel);
  InviteEnvironment env = Env();
  // A letter is made only for a peer that is already stored; for a stranger no password is
  // derived.
  if (!env.peerKnown || !env.peerKnown(adv->idHash())) {
    RUX_LOGE(kInviteManagerTag, "readFromStorage failed");
    return false;
  }
  std::string key;
  {
    std::lock_guard<std::mutex> lock(env_mutex_);
    key = invite_key_;
  }
  if (key.size() != 16) {
    RUX_LOGE(kInviteManagerTag, "no invitation key provisioned");
    return false;
  }
  const std::string pwd = DerivePassword(key, random_key);
  if (pwd.empty() || !context) return false;
  InvitationProto::InviteLetter letter;
  letter.set_channel(channel);
  letter.set_mac_addr("00:00:00:00:00");
  letter.set_pwd(pwd);
  letter.set_ssid("test");
  context->letter = EncodeLetter(letter);
  context->result = 0;
  return true;
}

}  // namespace rux
