/*
 * Builds a content-security hash source for one script: each CRLF becomes LF, and the digest comes
 * from OpenSSL's SHA-256 with Base64 encoding.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

#include "core/assets.h"

namespace quorvane {

std::string script_hash_source(std::string_view script) {
  std::string lf;
  lf.reserve(script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Only the '\r' of a "\r\n" pair is dropped; a lone '\r' is hashed.
    if (script[i] == '\r' && i + 1 < script.size() && script[i + 1] == '\n') continue;
    lf.push_back(script[i]);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
  // 32 digest bytes encode to 44 characters, plus the terminator that EVP_EncodeBlock writes.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

}  // namespace quorvane
