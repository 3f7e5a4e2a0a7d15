// Pure text work of the in-process wpa_supplicant command client: the word splitter, the masking of
// secrets in command texts that are printed or logged, and the parsers of wpa_supplicant replies
// and events that the Wi-Fi helpers read. Every function here takes its input as it came from
// wpa_supplicant or a peer and never trusts a length or a field in it.
#pragma once

#include <stddef.h>

#include <map>
#include <string>

namespace WIFI {

// Most words of one command; the last runs to the end of the text.
constexpr int kMaxCommandWords = 10;

// Splits text in place: blanks become terminating zeros, several blanks count as one, a word that
// begins with a double quote runs to the last double quote of the remaining text. Returns the
// number of words (at most max_words) stored in words.
int SplitCommandWords(char* text, char** words, int max_words);

// The command text with the values of psk, passphrase and password arguments replaced by "***".
std::string MaskSecrets(const std::string& command);

// Fields of a "P2P-GROUP-STARTED " event (the text after that word).
struct GroupStarted {
  std::string ifname;
  int role = 5;  // 0 GO, 1 client, 5 neither
  std::string ssid;
  std::string freq;
  std::string passphrase;
  std::string go_dev_addr;
};
GroupStarted ParseGroupStarted(const std::string& text);

// "wpa_state=" of a STATUS reply: the value up to the line end, empty when absent.
std::string StatusState(const std::string& reply);

// LIST_NETWORKS of the P2P interface: "DIRECT-" networks, SSID to id.
std::multimap<std::string, int> ParseDirectNetworks(const std::string& reply);
// LIST_NETWORKS of the station interface: every network line, SSID to id.
std::map<std::string, int> ParseStationNetworks(const std::string& reply);

// A decimal number at the start of text (leading blanks allowed); 0 when there is none or it does
// not fit an int.
int LeadingInt(const std::string& text);

// Peer-supplied values that become command arguments. An SSID is 1-32 bytes without control bytes,
// '"', blank or '='; a passphrase is 8-63 printable ASCII characters without '"' or blank.
bool IsSafeSsid(const std::string& ssid);
bool IsSafePassphrase(const std::string& pwd);
// Interface names that may reach a file path or a program's arguments: letters, digits, ".", "-"
// and "_", 1 to 15 characters, and not "." or "..".
bool IsSafeIfname(const std::string& name);

}  // namespace WIFI
