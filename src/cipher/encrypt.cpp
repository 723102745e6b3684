#include "cipher/encrypt.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "cipher/cipher.h"
#include "http/form_vars.h"
#include "http/rest_function.h"
#include "runtime/json_text.h"

namespace {

// Room for the caller's "data" text, terminator included: plain texts and TEA
// texts are short, AES and RSA texts are Base64 of up to 381 bytes.
constexpr std::size_t kShortData = 128;
constexpr std::size_t kLongData = 512;

constexpr std::string_view kDataContentError = "data content error";
constexpr std::string_view kTeaEncodeFail = "tea encode fail";
constexpr std::string_view kEncryptError = "data Encrypt error";
constexpr std::string_view kDecryptError = "data Decrypt error";

// The caller's "data" when it is non-empty and fits `size` bytes.
std::optional<std::string> read_data(std::string_view params, std::size_t size) {
  char buffer[kLongData];
  const int length = mg_get_http_var(params, "data", buffer, std::min(size, sizeof buffer));
  if (length <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

// "value","action":"name" - the data text of every reply but TEA's.
std::string data_text(std::string_view value, std::string_view action) {
  std::string text = "\"";
  json_escape_append(text, value);
  text += "\",\"action\":\"";
  text += action;
  text += '"';
  return text;
}

// "value","raw":"hex","action":"name" - the TEA replies.
std::string tea_text(std::string_view value, std::string_view raw, std::string_view action) {
  std::string text = "\"";
  json_escape_append(text, value);
  text += "\",\"raw\":\"";
  json_escape_append(text, raw);
  text += "\",\"action\":\"";
  text += action;
  text += '"';
  return text;
}

// Two upper-case hexadecimal digits per byte.
std::string hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// The bytes a repaired Base64 parameter carries, no more than it announces.
std::string decoded_data(std::string& data) {
  convert_get_base64_text(data);
  std::string bytes = base64_decode(data);
  bytes.resize(std::min(bytes.size(), calcDecodeLength(data)));
  return bytes;
}

// Runs a REST function's body, which appends its data text to `text`;
// anything it throws becomes the function's failure text instead, so no
// exception reaches the dispatcher.
template <typename Body>
int guarded(std::string& text, std::string_view failure, std::string_view action, Body body) {
  const std::size_t start = text.size();
  try {
    return body();
  } catch (...) {
    text.resize(start);
    text += data_text(failure, action);
    return -1;
  }
}

// The reply of a decoder: "data" read and Base64-decoded, deciphered with
// `decrypt` (0 on success), the plain text or the failure text under `action`.
template <typename Decrypt>
int decode_reply(std::string& out, std::string_view params, std::string_view action,
                 Decrypt decrypt) {
  return guarded(out, kDecryptError, action, [&] {
    std::optional<std::string> data = read_data(params, kLongData);
    if (!data) {
      out += data_text(kDataContentError, action);
      return -1;
    }
    std::string plain;
    if (decrypt(decoded_data(*data), plain) != 0) {
      out += data_text(kDecryptError, action);
      return -1;
    }
    out += data_text(plain, action);
    return 0;
  });
}

}  // namespace

int teaEncodeFun(char* out, std::string_view params) {
  constexpr std::string_view kAction = "teaEncode";
  std::string text;
  const int result = guarded(text, kTeaEncodeFail, kAction, [&] {
    std::optional<std::string> data = read_data(params, kShortData);
    if (!data) {
      text += data_text(kDataContentError, kAction);
      return -1;
    }
    *data += '\0';
    const std::optional<std::string> cipher = tea_encrypt(*data, default_key());
    if (!cipher) {
      text += data_text(kTeaEncodeFail, kAction);
      return -1;
    }
    text += tea_text(base64_encode(*cipher), hex_upper(*cipher), kAction);
    return 0;
  });
  rest_write(out, text);
  return result;
}

int teaDecodeFun(char* out, std::string_view params) {
  constexpr std::string_view kAction = "teaDecode";
  std::string text;
  const int result = guarded(text, kDataContentError, kAction, [&] {
    std::optional<std::string> data = read_data(params, kShortData);
    if (!data) {
      text += data_text(kDataContentError, kAction);
      return -1;
    }
    // Not Base64, or not whole blocks: the texts stay empty, the call succeeds.
    convert_get_base64_text(*data);
    const std::string cipher = base64_decode(*data);
    const std::optional<std::string> plain =
        cipher.empty() ? std::nullopt : tea_decrypt(cipher, default_key());
    text += tea_text(plain ? std::string(plain->c_str()) : std::string(), hex_upper(cipher),
                    kAction);
    return 0;
  });
  rest_write(out, text);
  return result;
}

int aesEncodeFun(std::string& out, std::string_view params) {
  constexpr std::string_view kAction = "aesEncode";
  return guarded(out, kEncryptError, kAction, [&] {
    std::optional<std::string> data = read_data(params, kShortData);
    if (!data) {
      out += data_text(kDataContentError, kAction);
      return -1;
    }
    *data += '\0';
    std::string cipher;
    if (aes_encrypt(*data, cipher) != 0) {
      out += data_text(kEncryptError, kAction);
      return -1;
    }
    out += data_text(base64_encode(cipher), kAction);
    return 0;
  });
}

int aesDecodeFun(std::string& out, std::string_view params) {
  return decode_reply(out, params, "aesDecode", [](std::string_view cipher, std::string& plain) {
    return aes_decrypt(cipher, plain);
  });
}

int rsaEncodeFun(std::string& out, std::string_view params) {
  constexpr std::string_view kAction = "rsaEncode";
  return guarded(out, kEncryptError, kAction, [&] {
    const std::optional<std::string> data = read_data(params, kShortData);
    if (!data) {
      out += data_text(kDataContentError, kAction);
      return -1;
    }
    std::string cipher;
    std::string base64;
    if (rsa_encrypt(*data, kRsaPublicKeyFile, cipher) != 0 ||
        Base64Encode(cipher, base64) != 0) {
      out += data_text(kEncryptError, kAction);
      return -1;
    }
    out += data_text(base64, kAction);
    return 0;
  });
}

int rsaDecodeFun(std::string& out, std::string_view params) {
  return decode_reply(out, params, "rsaDecode", [](std::string_view cipher, std::string& plain) {
    return rsa_decrypt(cipher, kRsaPrivateKeyFile, plain);
  });
}
