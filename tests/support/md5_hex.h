// The MD5 of a text as 32 lower-case hexadecimal digits, worked out with
// OpenSSL's one-shot digest; tests use it as the independent reference for
// the fingerprints the daemon publishes. Link OpenSSL::Crypto.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace quenlix::test {

inline std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

}  // namespace quenlix::test
