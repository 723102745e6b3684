// AES-128-CBC with the deployment's key and IV, zero-filled to whole blocks.
// Every call builds its own cipher context from the configured IV, so no
// chaining state carries over from one text to the next.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "cipher/cipher.h"
#include "runtime/config.h"
#include "runtime/logger.h"

namespace {

constexpr const char* kLogSource = "encrypt";
constexpr std::size_t kBlock = 16;
constexpr std::size_t kKeyLength = 16;  // AES-128 key and IV, raw characters

struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;
struct cipher_free {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using cipher_ptr = std::unique_ptr<EVP_CIPHER, cipher_free>;

// AES-128-CBC from the default provider, fetched once for the process: a
// lookup per text would search the provider's algorithms every time. Null
// when the provider has none, and then every text fails as it would have.
const EVP_CIPHER* aes_128_cbc() {
  static const cipher_ptr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  return cipher.get();
}

// Key and IV are used as their 16 characters; any other length could not
// be what the devices hold.
bool settings_usable() {
  return strnlen(g_uConfig.aes_key, sizeof g_uConfig.aes_key) == kKeyLength &&
         strnlen(g_uConfig.aes_iv, sizeof g_uConfig.aes_iv) == kKeyLength;
}

// A fresh context for encryption (`encrypt` 1) or decryption (0) with the configured key and
// IV and no padding of its own, or null.
cipher_ctx_ptr make_context(int encrypt) {
  cipher_ctx_ptr owned(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes_128_cbc();
  if (!owned || cipher == nullptr || !settings_usable()) return nullptr;
  const auto* key = reinterpret_cast<const unsigned char*>(g_uConfig.aes_key);
  const auto* iv = reinterpret_cast<const unsigned char*>(g_uConfig.aes_iv);
  if (EVP_CipherInit_ex(owned.get(), cipher, nullptr, key, iv, encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(owned.get(), 0) != 1) {
    return nullptr;
  }
  return owned;
}

// Runs whole blocks through `ctx` into `result`, which is sized to `input`.
bool run_blocks(EVP_CIPHER_CTX* ctx, std::string_view input, std::string& result) {
  auto* target = reinterpret_cast<unsigned char*>(result.data());
  int written = 0;
  if (!input.empty() &&
      EVP_CipherUpdate(ctx, target, &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1) {
    return false;
  }
  int final_written = 0;
  if (EVP_CipherFinal_ex(ctx, target + written, &final_written) != 1) return false;
  return static_cast<std::size_t>(written + final_written) == input.size();
}

}  // namespace

std::string padding_buf(std::string_view bytes) {
  std::string padded(bytes.size() - bytes.size() % kBlock + kBlock, '\0');
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  return padded;
}

int aes_encrypt(std::string_view bytes, std::string& out) {
  if (bytes.size() >= static_cast<std::size_t>(INT_MAX) - kBlock) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to allocate memory for encrypt_string\n");
    return -1;
  }
  try {
    const std::string padded = padding_buf(bytes);
    cipher_ctx_ptr ctx = make_context(1);
    if (!ctx) {
      logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to set encryption key in AES\n");
      return -1;
    }
    std::string cipher(padded.size(), '\0');
    if (!run_blocks(ctx.get(), padded, cipher)) {
      logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to set encryption key in AES\n");
      return -1;
    }
    out += cipher;
    return 0;
  } catch (const std::bad_alloc&) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to allocate memory for encrypt_string\n");
    return -1;
  }
}

int aes_decrypt(std::string_view bytes, std::string& out) {
  // Only whole blocks carry meaning; a trailing partial block is left out
  // rather than read past.
  const std::string_view blocks = bytes.substr(0, bytes.size() - bytes.size() % kBlock);
  if (blocks.size() > static_cast<std::size_t>(INT_MAX) - kBlock) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to allocate memory for decrypt_string\n");
    return -1;
  }
  try {
    std::string plain(blocks.size(), '\0');
    cipher_ctx_ptr ctx = make_context(0);
    if (!ctx || !run_blocks(ctx.get(), blocks, plain)) {
      logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to set decryption key in AES\n");
      return -1;
    }
    out.append(plain.c_str());  // up to the first NUL; the zero fill ends the text
    return 0;
  } catch (const std::bad_alloc&) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "Unable to allocate memory for decrypt_string\n");
    return -1;
  }
}
