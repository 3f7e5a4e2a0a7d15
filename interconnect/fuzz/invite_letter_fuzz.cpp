// Invitation letters as a receiver reads them: any text through the Base64 letter reader, and any
// bytes as the serialised letter.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "InvitationProto.pb.h"
#include "invite/invite_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  InvitationProto::InviteLetter letter;
  if (rux::InviteManager::DecodeLetter(bytes, &letter)) (void)letter.apps_size();
  InvitationProto::InviteLetter raw;
  if (raw.ParseFromString(bytes)) {
    for (const auto& app : raw.apps()) (void)app.app_name().size();
    (void)raw.SerializeAsString();
  }
  return 0;
}
