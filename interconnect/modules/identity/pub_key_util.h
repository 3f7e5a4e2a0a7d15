// Public-key and certificate functions of the runtime over mbedtls 2.28, all on the NIST P-256
// curve: the ECDH identity key pair and shared secret, the ECDSA key pair that the device
// certificate certifies, ECDSA signing and verification, the checks made on X.509 certificates
// and the certificate signing request sent to the cloud client. Every call sets up and frees its
// own contexts and random generator, so any thread may call them at once.
//
// Encodings: identity public keys are DER SubjectPublicKeyInfo (91 bytes); certificate public
// keys the uncompressed point 0x04 X Y (65 bytes); private keys minimal-length big-endian
// integers; an ECDH secret is always 32 big-endian bytes (a secret with leading zero bytes keeps
// them, so both peers agree on its length); certificates and requests are PEM; a validity is
// "<from>|<to>" in Unix seconds.
#pragma once

#include <stdint.h>

#include <string>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509.h>

namespace rux {

// Identity key pair for ECDH. 0, or the failing step's mbedtls code (-1 when the public key
// could not be written); the outputs are then not to be used.
int GenerateKeyPair(std::string& public_key, std::string& private_key);
// Certificate key pair (raw point, scalar). 0 or the mbedtls code.
int GenerateEcdsaKeyPair(std::string& public_key, std::string& private_key);
// Fills key with the P-256 group, the raw public point and the scalar. 0 or the mbedtls code.
int LoadEcKeyPair(const std::string& public_key, const std::string& private_key, mbedtls_ecp_keypair* key);
// The group and the raw public point, which must lie on the curve. 0 or the mbedtls code.
int LoadEcPublicKey(const std::string& public_key, mbedtls_ecp_keypair* key);
// True when the scalar belongs to the public point.
bool IsMatchingKeyPair(const std::string& public_key, const std::string& private_key);

// DER ECDSA signature over the SHA-1 digest of data; empty on failure.
std::string EcdsaSign(const std::string& public_key, const std::string& private_key, const std::string& data);
// 0 when signature is valid for digest (the caller hashes), else the mbedtls code.
int EcdsaVerify(const std::string& public_key, const std::string& digest, const std::string& signature);
// ECDH secret of the own scalar and a peer's DER key, 32 bytes; empty on failure, also for a
// peer key on any curve but P-256.
std::string GetDHKey(const std::string& peer_public_key, const std::string& private_key);

// True when cert's signature verifies with signer's EC key (SHA-256 over the signed part). The
// signer comes first. No chain, validity or usage field is examined.
bool VerifyCertSignature(const std::string& signer_pem, const std::string& cert_pem);
// False only for text that is no certificate and for one whose end of validity has passed; a
// certificate whose validity has not begun yet counts as valid.
bool IsInExpiryTime(const std::string& cert_pem);
// "<valid_from>|<valid_to>"; empty on failure.
std::string GetExpiryTime(const std::string& cert_pem);
// False only when the validity has ended, and for a text that is not two decimal numbers around
// a '|'.
bool IsInExpiryTimeByTimeStamp(const std::string& validity);
// Unix seconds of a certificate time, computed in 32 bits as the certificate check always did.
uint32_t X509TimeToTimestamp(const mbedtls_x509_time& t);
// The uid of a subject "CN=rux.<uid>.<did>.<type>"; empty on failure or a subject shorter than 8.
std::string GetUidFromCert(const std::string& cert_pem);
// The subject text after its first '='; empty on failure.
std::string GetCertCommonName(const std::string& cert_pem);
// Raw point of the certificate's EC key; empty on failure.
std::string GetPublicKeyFromCert(const std::string& cert_pem);
// PKCS#10 PEM request with subject "CN=rux.<uid>.<did>.<device_type>", signed with SHA-256 by the
// certificate key pair. 0 or the mbedtls code.
int GenerateCsr(const std::string& public_key, const std::string& private_key, const std::string& uid,
                const std::string& did, uint32_t device_type, std::string& csr);

namespace PubKeyUtil {
// DER SubjectPublicKeyInfo of pk; 0 or -1.
int WriteEcPubKey(mbedtls_pk_context* pk, std::string& out);
// Uncompressed point of key; 0 or -1.
int WriteEcPoint(const mbedtls_ecp_keypair* key, std::string& out);
// 0 or the mbedtls code.
int ParseSubPubKey(mbedtls_pk_context* pk, const std::string& der);
}  // namespace PubKeyUtil

}  // namespace rux
