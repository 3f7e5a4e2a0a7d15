// Signature check of a gateway firmware package. The package ends in a trailer: the "open"
// certificate (an intermediate CA) and the developer certificate in PEM form, then an ECDSA
// signature over SHA-256 (DER) made with the developer key. The signed bytes are the package from
// offset 0 up to the first certificate. A package passes only when the developer certificate
// chains through the open certificate to the device's root certificate, all three certificates
// are within their validity periods (by the application clock), the serial numbers are not below
// their minimums and the signature verifies.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ota/sign_check_config.h"

namespace velk {

// The whole check. On success *signedEnd (when given) is the offset where the trailer begins.
bool verify_signature(const std::string& path, const SignCheckConfig& config, long* signedEnd = nullptr);

// First occurrence of pattern at or after `start` in the file; false when there is none or the
// file cannot be read.
bool kmp_search_from_file(const std::string& pattern, const std::string& path, long start, long* pos);

// Reads the whole file; false when it cannot be read or has no owner permission bits.
bool read_whole_file(const std::string& path, std::vector<uint8_t>* out);

// One PEM certificate within its validity period, or null (the caller frees it).
X509* load_cert_from_memory(const uint8_t* data, size_t length);

// Whether the certificate's serial number is at least the minimum of its role ("developer_cert"
// uses `developerMin`, every other role 0).
bool check_cert_serial(X509* cert, const std::string& role, const std::string& developerMin);

}  // namespace velk
