// wpa_supplicant events and command texts as the Wi-Fi chain reads them: the group-started fields,
// the masking of secrets and the word splitter, over any bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "governor/wifi/wpa_cli_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  WIFI::GroupStarted g = WIFI::ParseGroupStarted(text);
  (void)WIFI::LeadingInt(g.freq);
  std::string masked = WIFI::MaskSecrets(text);
  (void)masked;
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  char* words[WIFI::kMaxCommandWords];
  int n = WIFI::SplitCommandWords(buf.data(), words, WIFI::kMaxCommandWords);
  for (int i = 0; i < n; i++) (void)strlen(words[i]);
  (void)WIFI::IsSafeSsid(text);
  (void)WIFI::IsSafePassphrase(text);
  (void)WIFI::IsSafeIfname(text);
  return 0;
}
