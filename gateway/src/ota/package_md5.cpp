/*
 * Computes a file's MD5 as hexadecimal text and compares it with an expected digest.
 * package_md5_matches() trims the expected text, returns early when nothing is left, and otherwise
 * relies on file_md5_hex() returning an empty string for every failure.
 */
#include "ota/package_md5.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

namespace velk {

std::string file_md5_hex(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) return "";
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  // Reading in 64 KB blocks keeps memory use constant whatever the package size.
  std::vector<unsigned char> block(64 * 1024);
  size_t n;
  while ((n = fread(block.data(), 1, block.size(), file.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), block.data(), n) != 1) return "";
  }
  // fread() returns 0 both at the end and on an error; without this test a partly read file would
  // yield a digest.
  if (ferror(file.get())) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

bool package_md5_matches(const std::string& path, const std::string& expected) {
  size_t begin = 0;
  size_t end = expected.size();
  while (begin < end && isspace(static_cast<unsigned char>(expected[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(expected[end - 1]))) --end;
  if (begin == end) return true;
  const std::string actual = file_md5_hex(path);
  // An unreadable file does not match a named digest, and equal lengths keep the index below
  // inside the trimmed text.
  if (actual.empty() || actual.size() != end - begin) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (tolower(static_cast<unsigned char>(expected[begin + i])) != actual[i]) return false;
  }
  return true;
}

}  // namespace velk
