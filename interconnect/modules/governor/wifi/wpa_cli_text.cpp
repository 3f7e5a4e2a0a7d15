/*
 * Splits commands into words, masks secrets before texts are logged, and turns wpa_supplicant
 * replies and events into plain values. The functions share no state; apart from the splitter,
 * which cuts the caller's buffer in place, they work on strings they leave unchanged. The parsers
 * answer missing fields with an empty string, an empty map or 0 instead of an error. The checks at
 * the end decide whether a peer's SSID or passphrase, or an interface name, may go into a command,
 * a path or a program's arguments.
 */
#include "governor/wifi/wpa_cli_text.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

namespace WIFI {

// The words point into text, so they live only as long as that buffer. Quotes stay part of the
// word: SET_NETWORK 0 ssid "a b" gives four words, the last being "a b" with its quotes. The blank
// after a word is zeroed at the start of the next round, which is what ends that word.
int SplitCommandWords(char* text, char** words, int max_words) {
  int count = 0;
  char* p = text;
  while (*p != '\0') {
    while (*p == ' ') *p++ = '\0';
    if (*p == '\0') break;
    if (count == max_words - 1) {  // the last word keeps the rest of the text
      words[count++] = p;
      break;
    }
    words[count++] = p;
    if (*p == '"') {
      // Searching for the last quote lets a value contain quotes itself; it also means that two
      // quoted values in the remaining text become one word. Without a closing quote the word
      // takes the rest.
      char* last = strrchr(p + 1, '"');
      p = last != nullptr ? last + 1 : p + strlen(p);
    }
    while (*p != '\0' && *p != ' ') p++;
  }
  return count;
}

namespace {

// Masks the value that starts at pos: a quoted value up to its closing quote, else up to a blank.
void MaskValueAt(std::string& s, size_t pos) {
  // A name that is the last word has no value, and pos then lies past the end, where replace would
  // throw.
  if (pos >= s.size()) return;
  size_t end;
  if (s[pos] == '"') {
    end = s.find('"', pos + 1);
    end = end == std::string::npos ? s.size() : end + 1;
  } else {
    end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
  }
  s.replace(pos, end - pos, "***");
}

// Compares only the strlen(word) characters from pos, so it is a prefix test; a caller that wants
// a whole word checks the length too.
bool EqualsNoCase(const std::string& a, size_t pos, const char* word) {
  size_t n = strlen(word);
  if (pos + n > a.size()) return false;
  return strncasecmp(a.c_str() + pos, word, n) == 0;
}

}  // namespace

std::string MaskSecrets(const std::string& command) {
  std::string s = command;
  // "SET_NETWORK <id> psk <value>" and the like: the word after a word named psk, password or
  // passphrase (any case), and the value of psk=, passphrase=, password= and key= arguments.
  static const char* const kNamed[] = {"psk", "passphrase", "password", "wep_key0", "wep_key1",
                                       "wep_key2", "wep_key3", "sae_password"};
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') pos++;
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    std::string word = s.substr(pos, end - pos);
    bool masked = false;
    for (const char* name : kNamed) {
      size_t n = strlen(name);
      if (word.size() == n && EqualsNoCase(word, 0, name)) {
        MaskValueAt(s, end + 1);
        masked = true;
        break;
      }
      // For psk="a b" the value starts after the '=' and runs to the closing quote, leaving
      // psk=***.
      if (word.size() > n && EqualsNoCase(word, 0, name) && word[n] == '=') {
        MaskValueAt(s, pos + n + 1);
        masked = true;
        break;
      }
    }
    // CTRL-RSP-PASSWORD-<id>:<value> and its kin carry the value after the colon.
    if (!masked && EqualsNoCase(word, 0, "CTRL-RSP-")) {
      // The value may contain blanks and colons, so all after the first colon goes and the scan
      // stops: CTRL-RSP-PASSWORD-0:ab cd becomes CTRL-RSP-PASSWORD-0:***.
      size_t colon = s.find(':', pos);
      if (colon != std::string::npos) s.replace(colon + 1, s.size() - colon - 1, "***");
      break;
    }
    // The text may have changed length, so the end of the word is looked up again.
    end = s.find(' ', pos);
    if (end == std::string::npos) break;
    // A quoted value masked above may have contained blanks: resume after the mask.
    pos = end;
  }
  return s;
}

GroupStarted ParseGroupStarted(const std::string& text) {
  GroupStarted g;
  size_t blank = text.find(' ');
  g.ifname = text.substr(0, blank);
  if (text.find(" client ") != std::string::npos) {
    g.role = 1;
  } else if (text.find(" GO ") != std::string::npos) {
    g.role = 0;
  }
  // Gives the text between prefix and the first stop character, the rest of the text when no stop
  // follows, and an empty string when the prefix is absent.
  auto between = [&text](const char* prefix, const char* stop, bool to_end) {
    size_t p = text.find(prefix);
    if (p == std::string::npos) return std::string();
    p += strlen(prefix);
    size_t e = text.find_first_of(stop, p);
    if (e == std::string::npos) return to_end ? text.substr(p) : std::string(text.substr(p));
    return text.substr(p, e - p);
  };
  g.ssid = between("ssid=\"", "\"", true);
  g.freq = between("freq=", " ", true);
  g.passphrase = between("passphrase=\"", "\"", true);
  g.go_dev_addr = between("go_dev_addr=", " ", true);
  return g;
}

std::string StatusState(const std::string& reply) {
  size_t p = reply.find("wpa_state=");
  if (p == std::string::npos) return std::string();
  size_t e = reply.find('\n', p);
  // 10 is the length of "wpa_state=".
  return reply.substr(p + 10, e == std::string::npos ? std::string::npos : e - p - 10);
}

int LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') i++;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long long v = 0;
  bool any = false;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) {
    v = v * 10 + (text[i++] - '0');
    any = true;
    // Checked after each digit, so v cannot overflow however long the number is: 2147483648 gives
    // 0.
    if (v > INT_MAX) return 0;
  }
  if (!any) return 0;
  return static_cast<int>(neg ? -v : v);
}

// A line such as 3, tab, DIRECT-ab, tab, any gives DIRECT-ab with id 3. The multimap keeps every
// id when one SSID is stored several times.
std::multimap<std::string, int> ParseDirectNetworks(const std::string& reply) {
  std::multimap<std::string, int> out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    std::string line = reply.substr(start, end - start);
    start = end + 1;
    size_t d = line.find("DIRECT-");
    if (d == std::string::npos) continue;
    size_t tab = line.find('\t', d);
    out.emplace(line.substr(d, tab == std::string::npos ? std::string::npos : tab - d), LeadingInt(line));
  }
  return out;
}

std::map<std::string, int> ParseStationNetworks(const std::string& reply) {
  std::map<std::string, int> out;
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    std::string line = reply.substr(start, end - start);
    start = end + 1;
    // Skips the column header, which begins with "network". Of several lines with the same SSID
    // the last one's id stays.
    if (line.empty() || line.compare(0, 7, "network") == 0) continue;
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    out[line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1)] = LeadingInt(line);
  }
  return out;
}

bool IsSafeSsid(const std::string& ssid) {
  if (ssid.empty() || ssid.size() > 32) return false;
  for (unsigned char c : ssid) {
    // Bytes from 0x80 up pass, so UTF-8 names are accepted; the limit of 32 counts bytes, not
    // characters. A quote or blank would change how the command is split.
    if (c < 0x20 || c == 0x7f || c == '"' || c == ' ' || c == '=') return false;
  }
  return true;
}

bool IsSafePassphrase(const std::string& pwd) {
  // WPA passphrases have 8 to 63 characters; the 64-digit hexadecimal form of a key is refused.
  if (pwd.size() < 8 || pwd.size() > 63) return false;
  for (unsigned char c : pwd) {
    if (c <= 0x20 || c >= 0x7f || c == '"') return false;
  }
  return true;
}

bool IsSafeIfname(const std::string& name) {
  // 15 characters and the terminating zero fill IFNAMSIZ. Since '/' is refused below, barring "."
  // and ".." keeps the name a single entry of its directory.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (!isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace WIFI
