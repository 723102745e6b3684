/*
 * Checks RSA encryption with a public key file and decryption with a private one, including the
 * log lines for files that cannot be used. The keys are generated once as PEM texts and kept in a
 * static member; each test then gets its own copies on disk, so it may delete or replace them.
 * Results are appended to the output string, and a failed call leaves that string as it was.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "cipher/cipher.h"
#include "cipher_settings.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

struct pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// The PEM text `write` makes of a key.
template <typename Write>
std::string pem_of(Write write) {
  std::unique_ptr<BIO, bio_free> sink(BIO_new(BIO_s_mem()));
  // The PEM writers return 1 on success; a failure becomes an empty text, which the fixture's
  // SetUp looks for.
  if (!sink || write(sink.get()) != 1) return "";
  char* data = nullptr;
  const long length = BIO_get_mem_data(sink.get(), &data);
  // The data still belongs to the BIO, so it is copied before sink frees it.
  return std::string(data, static_cast<std::size_t>(length));
}

// One 2048-bit RSA key pair and an EC public key for the whole suite: key
// generation is the slow part.
struct key_texts {
  std::string rsa_public;
  std::string rsa_private;
  std::string rsa_private_with_pass_phrase;
  std::string ec_public;
};

// If key generation fails, the texts stay empty and the assertion in SetUp reports it.
key_texts make_keys() {
  key_texts texts;
  pkey_ptr rsa(EVP_RSA_gen(2048));
  pkey_ptr ec(EVP_EC_gen("P-256"));
  if (!rsa || !ec) return texts;
  texts.rsa_public = pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, rsa.get()); });
  texts.rsa_private = pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  texts.rsa_private_with_pass_phrase = pem_of([&](BIO* b) {
    static unsigned char phrase[] = "phrase";
    // The length 6 leaves out the NUL that ends the phrase array.
    return PEM_write_bio_PrivateKey(b, rsa.get(), EVP_aes_128_cbc(), phrase, 6, nullptr, nullptr);
  });
  // Written in the same PEM form as the RSA public key, so that only the key type can be the
  // reason for refusing it.
  texts.ec_public = pem_of([&](BIO* b) { return PEM_write_bio_PUBKEY(b, ec.get()); });
  return texts;
}

class Rsa : public CipherTest {
 protected:
  static void SetUpTestSuite() { keys_ = make_keys(); }

  void SetUp() override {
    CipherTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty key
    // files.
    ASSERT_FALSE(keys_.rsa_public.empty());
    write_text(public_path_, keys_.rsa_public);
    write_text(private_path_, keys_.rsa_private);
  }

  static inline key_texts keys_;
  scratch_dir dir_;
  // Both paths are built from dir_, which therefore has to be declared before them.
  std::string public_path_ = dir_.file("rsa_public.pem");
  std::string private_path_ = dir_.file("rsa_private.pem");
};

TEST_F(Rsa, RoundTripAppendsModulusSizeCiphertextAndThePlainBytes) {
  // 13 characters, a NUL and an 'x' make 15 bytes; the explicit length keeps the part after the
  // NUL.
  const std::string text("2000155AABBCC\0x", 15);  // bytes, not a C text
  std::string cipher = "c";
  ASSERT_EQ(rsa_encrypt(text, public_path_.c_str(), cipher), 0);
  EXPECT_EQ(cipher.size(), 1u + 256u);

  std::string plain = "p";
  // Takes off the "c" that was there before encryption, leaving the 256 bytes of ciphertext.
  ASSERT_EQ(rsa_decrypt(cipher.substr(1), private_path_.c_str(), plain), 0);
  EXPECT_EQ(plain, "p" + text);
}

// PKCS #1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus leaves 256 - 11 = 245 for
// the text, and 246 is refused.
TEST_F(Rsa, PaddingLeavesRoomForModulusLessElevenBytes) {
  std::string cipher;
  EXPECT_EQ(rsa_encrypt(std::string(245, 'x'), public_path_.c_str(), cipher), 0);
  std::string plain;
  EXPECT_EQ(rsa_decrypt(cipher, private_path_.c_str(), plain), 0);
  EXPECT_EQ(plain, std::string(245, 'x'));

  std::string refused;
  EXPECT_EQ(encrypt_lines_of([&] {
              EXPECT_EQ(rsa_encrypt(std::string(246, 'x'), public_path_.c_str(), refused), -1);
            }),
            "RSA_public_encrypt error\n");
  EXPECT_EQ(refused, "");
}

struct key_file_case {
  const char* why;
  bool write_file;
  // A pointer to member, because the tables are built before the suite has generated its keys; the
  // text is looked up through keys_ only when a test runs.
  std::string key_texts::*content;  // null: not a key at all
  std::string logged;
};

const key_file_case kPublicKeyFiles[] = {
    {"missing", false, nullptr, "public key path error\n"},
    {"not a key", true, nullptr, "PEM_read_RSA_PUBKEY error\n"},
    {"a private key", true, &key_texts::rsa_private, "PEM_read_RSA_PUBKEY error\n"},
    {"not RSA", true, &key_texts::ec_public, "PEM_read_RSA_PUBKEY error\n"},
};

const key_file_case kPrivateKeyFiles[] = {
    {"missing", false, nullptr, "Private key path error"},
    {"not a key", true, nullptr, "read_RSA_PRIVATEKEY Error!\n"},
    {"a public key", true, &key_texts::rsa_public, "read_RSA_PRIVATEKEY Error!\n"},
    {"protected by a pass phrase", true, &key_texts::rsa_private_with_pass_phrase,
     "read_RSA_PRIVATEKEY Error!\n"},
};

TEST_F(Rsa, UnusablePublicKeyFileIsLoggedAndRefused) {
  for (const auto& c : kPublicKeyFiles) {
    const std::string path = dir_.file("other_public.pem");
    // Clears the file of the round before; removing a file that does not exist is no error.
    std::filesystem::remove(path);
    if (c.write_file) write_text(path, c.content ? keys_.*c.content : "-----BEGIN junk\n");
    std::string out;
    EXPECT_EQ(encrypt_lines_of([&] { EXPECT_EQ(rsa_encrypt("abc", path.c_str(), out), -1); }),
              c.logged)
        << c.why;
    EXPECT_EQ(out, "") << c.why;
  }
}

TEST_F(Rsa, UnusablePrivateKeyFileIsLoggedAndRefused) {
  std::string cipher;
  // A valid ciphertext is made first, so that the key file is the only possible cause of the
  // failures below.
  ASSERT_EQ(rsa_encrypt("abc", public_path_.c_str(), cipher), 0);
  for (const auto& c : kPrivateKeyFiles) {
    const std::string path = dir_.file("other_private.pem");
    std::filesystem::remove(path);
    if (c.write_file) write_text(path, c.content ? keys_.*c.content : "-----BEGIN junk\n");
    std::string out;
    EXPECT_EQ(encrypt_lines_of([&] { EXPECT_EQ(rsa_decrypt(cipher, path.c_str(), out), -1); }),
              c.logged)
        << c.why;
    EXPECT_EQ(out, "") << c.why;
  }
}

// Bad ciphertext gives -1 like a bad key file, but the log stays empty. 256 bytes of 0xFF are
// 2^2048 - 1, which no 2048-bit modulus exceeds, and 257 bytes are one more than the modulus has.
TEST_F(Rsa, DamagedCiphertextFailsWithoutLogLine) {
  const std::pair<const char*, std::string> kDamaged[] = {
      {"empty", ""},
      {"decrypts to no padding", std::string(256, '\0')},
      {"above the modulus", std::string(256, '\xff')},
      {"longer than the modulus", std::string(257, '\x01')},
  };
  for (const auto& [why, cipher] : kDamaged) {
    std::string out;
    EXPECT_EQ(encrypt_lines_of([&] {
                EXPECT_EQ(rsa_decrypt(cipher, private_path_.c_str(), out), -1) << why;
              }),
              "")
        << why;
    EXPECT_EQ(out, "") << why;
  }
}

TEST_F(Rsa, KeyFileIsReadOnEveryUse) {
  std::string cipher;
  ASSERT_EQ(rsa_encrypt("abc", public_path_.c_str(), cipher), 0);
  std::string plain;
  ASSERT_EQ(rsa_decrypt(cipher, private_path_.c_str(), plain), 0);
  // The same call has just succeeded, so its failure now shows that no key is kept from one use to
  // the next.
  std::filesystem::remove(private_path_);
  EXPECT_EQ(rsa_decrypt(cipher, private_path_.c_str(), plain), -1);
}

}  // namespace
}  // namespace quenlix::test
