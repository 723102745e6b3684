// The Base64 text forms of TEA and AES ciphertexts, as devices send them and
// the identity table stores them.
#include <algorithm>

#include "cipher/cipher.h"

namespace {

// The text and its terminating NUL, which the framings encipher with it.
std::string with_terminator(std::string_view text) {
  std::string bytes(text);
  bytes += '\0';
  return bytes;
}

// The bytes a repaired Base64 text carries, no more than it announces:
// decoding may stop early, and nothing beyond what decoded is ever used.
std::string announced_bytes(std::string_view text) {
  std::string bytes = base64_decode(text);
  bytes.resize(std::min(bytes.size(), calcDecodeLength(text)));
  return bytes;
}

// The plain text ends at the first NUL the framing put there.
std::string up_to_nul(const std::string& bytes) { return std::string(bytes.c_str()); }

}  // namespace

std::optional<std::string> TeaEncrypt(std::string_view text) {
  const std::optional<std::string> cipher = tea_encrypt(with_terminator(text), default_key());
  if (!cipher) return std::nullopt;
  return base64_encode(*cipher);
}

std::string TeaDecrypt(std::string& tea_text) {
  convert_get_base64_text(tea_text);
  const std::optional<std::string> plain = tea_decrypt(announced_bytes(tea_text), default_key());
  return plain ? up_to_nul(*plain) : std::string();
}

std::optional<std::string> AesEncrypt(std::string_view text) {
  std::string cipher;
  if (aes_encrypt(with_terminator(text), cipher) != 0) return std::nullopt;
  return base64_encode(cipher);
}

std::optional<std::string> AesDecrypt(std::string& aes_text) {
  convert_get_base64_text(aes_text);
  std::string plain;
  if (aes_decrypt(announced_bytes(aes_text), plain) != 0) return std::nullopt;
  return plain;
}

std::optional<std::string> tea_decode_field(std::string& field) {
  convert_get_base64_text(field);
  const std::string cipher = base64_decode(field);
  if (cipher.empty()) return std::nullopt;
  const std::optional<std::string> plain = tea_decrypt(cipher, default_key());
  if (!plain) return std::nullopt;
  return up_to_nul(*plain);
}
