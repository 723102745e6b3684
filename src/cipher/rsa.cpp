// RSA with PKCS #1 v1.5 padding through EVP_PKEY. The key files are read on
// every use, so a key replaced on disk takes effect with the next call.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <new>

#include "cipher/cipher.h"
#include "runtime/logger.h"

namespace {

constexpr const char* kLogSource = "encrypt";
constexpr int kPkcs1Overhead = 11;  // bytes of PKCS #1 v1.5 padding at least

struct file_close {
  void operator()(FILE* file) const { fclose(file); }
};
struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using file_ptr = std::unique_ptr<FILE, file_close>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// The key files carry no pass phrase; refusing one keeps a protected key from
// making OpenSSL prompt on the daemon's terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

// Only RSA keys qualify: the devices' texts are RSA texts.
pkey_ptr rsa_only(EVP_PKEY* key) {
  pkey_ptr owned(key);
  if (owned && EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA) owned.reset();
  return owned;
}

// A context on `key` set up by `init` (encrypt or decrypt) with PKCS #1 v1.5
// padding, or null.
pkey_ctx_ptr pkcs1_context(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*)) {
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return nullptr;
  }
  return ctx;
}

}  // namespace

int rsa_encrypt(std::string_view bytes, const char* public_key_path, std::string& out) {
  file_ptr file(public_key_path != nullptr ? fopen(public_key_path, "r") : nullptr);
  if (!file) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "public key path error\n");
    return -1;
  }
  pkey_ptr key = rsa_only(PEM_read_PUBKEY(file.get(), nullptr, no_pass_phrase, nullptr));
  file.reset();
  if (!key) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "PEM_read_RSA_PUBKEY error\n");
    return -1;
  }
  const int modulus_size = EVP_PKEY_get_size(key.get());
  try {
    std::string cipher(static_cast<std::size_t>(modulus_size > 0 ? modulus_size : 0), '\0');
    pkey_ctx_ptr ctx = pkcs1_context(key.get(), EVP_PKEY_encrypt_init);
    std::size_t length = cipher.size();
    // Too long a text is refused here rather than left to the library.
    if (!ctx || modulus_size < kPkcs1Overhead ||
        bytes.size() > static_cast<std::size_t>(modulus_size - kPkcs1Overhead) ||
        EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &length,
                         reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size()) != 1) {
      logger_log(LogLevel_INFO, kLogSource, __LINE__, "RSA_public_encrypt error\n");
      return -1;
    }
    out.append(cipher, 0, length);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int rsa_decrypt(std::string_view bytes, const char* private_key_path, std::string& out) {
  file_ptr file(private_key_path != nullptr ? fopen(private_key_path, "r") : nullptr);
  if (!file) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "Private key path error");
    return -1;
  }
  pkey_ptr key = rsa_only(PEM_read_PrivateKey(file.get(), nullptr, no_pass_phrase, nullptr));
  file.reset();
  if (!key) {
    logger_log(LogLevel_INFO, kLogSource, __LINE__, "read_RSA_PRIVATEKEY Error!\n");
    return -1;
  }
  const int modulus_size = EVP_PKEY_get_size(key.get());
  try {
    std::string plain(static_cast<std::size_t>(modulus_size > 0 ? modulus_size : 0) + 1, '\0');
    pkey_ctx_ptr ctx = pkcs1_context(key.get(), EVP_PKEY_decrypt_init);
    if (!ctx) return -1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A damaged text must fail, not decrypt to random bytes.
    if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0) return -1;
#endif
    std::size_t length = plain.size();
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(modulus_size) ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                         reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size()) != 1) {
      return -1;
    }
    out.append(plain, 0, length);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}
