#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cipher/cipher.h"
#include "cipher_settings.h"

namespace quenlix::test {
namespace {

std::string bytes_of(const uint8_t (&block)[8]) {
  return std::string(reinterpret_cast<const char*>(block), sizeof block);
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return text;
}

class Tea : public CipherTest {};

// Published TEA (delta 0x9E3779B9, all-zero key and block) gives the words
// 0x41EA3A0A and 0x94BAA940, stored little-endian.
TEST_F(Tea, RawBlockMatchesThePublishedVector) {
  uint8_t block[8] = {};
  const uint32_t zero_key[4] = {};
  tea_raw_encrypt(block, zero_key, 0x9E3779B9);
  EXPECT_EQ(hex(bytes_of(block)), "0A3AEA4140A9BA94");
  tea_raw_decrypt(block, zero_key, 0x9E3779B9);
  EXPECT_EQ(bytes_of(block), std::string(8, '\0'));
}

// Worked out apart from this code: the key bytes "48#613bzWE52pQx?" give
// k0..k3 = 0x36233834 0x7A623331 0x32354557 0x3F785170; y = 0x00636261 and
// z = 0 ("abc" and five NULs) run through the 32 cycles of
//   sum += d; y += ((z<<4)+k0) ^ (z+sum) ^ ((z>>5)+k1);
//             z += ((y<<4)+k2) ^ (y+sum) ^ ((y>>5)+k3)
// with d = 0x61C88647 in 32-bit arithmetic (a short Python script, not this
// code) give y = 0x675C94DC, z = 0x95F2861F.
TEST_F(Tea, DeploymentKeyEnciphersAbcAsWorkedOut) {
  const tea_key key = default_key();
  EXPECT_EQ(key.k[0], 0x36233834u);
  EXPECT_EQ(key.k[3], 0x3F785170u);
  EXPECT_EQ(key.delta, 0x61C88647u);

  uint8_t block[8] = {'a', 'b', 'c'};
  tea_raw_encrypt(block, key.k, key.delta);
  EXPECT_EQ(hex(bytes_of(block)), "DC945C671F86F295");
  tea_raw_decrypt(block, key.k, key.delta);
  EXPECT_EQ(bytes_of(block), std::string("abc\0\0\0\0\0", 8));
}

TEST_F(Tea, KeyComesFromTheConfiguration) {
  const std::optional<std::string> before = TeaEncrypt("abc");
  g_uConfig.tea_key[0] = '5';
  EXPECT_NE(TeaEncrypt("abc"), before);
  use_deployment_ciphers();
  g_uConfig.tea_delta = 0x9E3779B9;
  EXPECT_NE(TeaEncrypt("abc"), before);
}

struct framing_case {
  std::size_t characters;
  std::size_t cipher_bytes;  // the text and its NUL, zero-filled past a whole block
  std::size_t tea_text;      // Base64 characters
};

const framing_case kFraming[] = {
    {6, 8, 12}, {7, 16, 24}, {13, 16, 24}, {17, 24, 32}, {20, 24, 32},
};

TEST_F(Tea, FramingAddsOneToEightZeroBytes) {
  for (const auto& c : kFraming) {
    const std::string text(c.characters, 'x');
    const std::optional<std::string> cipher = tea_encrypt(text + '\0', default_key());
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->size(), c.cipher_bytes) << c.characters;

    const std::optional<std::string> plain = tea_decrypt(*cipher, default_key());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, text + std::string(c.cipher_bytes - c.characters, '\0'));

    std::optional<std::string> tea_text = TeaEncrypt(text);
    ASSERT_TRUE(tea_text);
    EXPECT_EQ(tea_text->size(), c.tea_text) << c.characters;
    EXPECT_EQ(TeaDecrypt(*tea_text), text);
  }
}

TEST_F(Tea, FramingIsElectronicCodebook) {
  const std::optional<std::string> cipher = tea_encrypt("8 bytes!8 bytes!", default_key());
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->substr(0, 8), cipher->substr(8, 8));
  EXPECT_EQ(TeaEncrypt("20001A1B2C3D4"), TeaEncrypt("20001A1B2C3D4"));
}

TEST_F(Tea, InputsUpTo32759BytesAreAccepted) {
  const std::optional<std::string> longest = tea_encrypt(std::string(kTeaMaxInput, 'x'), default_key());
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 32760u);
  EXPECT_FALSE(tea_encrypt(std::string(kTeaMaxInput + 1, 'x'), default_key()));
  EXPECT_FALSE(TeaEncrypt(std::string(kTeaMaxInput, 'x')));  // its NUL makes it too long
}

TEST_F(Tea, DecipheringWantsWholeBlocks) {
  EXPECT_EQ(tea_decrypt("", default_key()), std::string());
  EXPECT_FALSE(tea_decrypt("1234567", default_key()));
  EXPECT_FALSE(tea_decrypt("123456789", default_key()));
}

struct tea_text_case {
  const char* why;
  std::string text;
  std::string plain;
};

const tea_text_case kTeaTexts[] = {
    {"as made", "3JRcZx+G8pU=", "abc"},
    {"'+' arrived as a blank", "3JRcZx G8pU=", "abc"},
    {"six decoded bytes", "3JRcZx+G", ""},
    {"not Base64", "!!!!", ""},
    {"empty", "", ""},
};

TEST_F(Tea, TeaDecryptGivesPlainTextOrNothing) {
  for (const auto& c : kTeaTexts) {
    std::string text = c.text;
    EXPECT_EQ(TeaDecrypt(text), c.plain) << c.why;
    EXPECT_EQ(text.find(' '), std::string::npos) << c.why;
  }
}

TEST_F(Tea, DecodeFieldRepairsTheFieldAndDeciphers) {
  std::string twelve = "3JRcZx G8pU=";
  EXPECT_EQ(tea_decode_field(twelve), "abc");
  EXPECT_EQ(twelve, "3JRcZx+G8pU=");  // the stored form

  const std::string uid = "ABCDEFGHJKLMNPRSTUVW1234";  // 25 bytes with its NUL
  std::string forty_four = *TeaEncrypt(uid);
  ASSERT_EQ(forty_four.size(), 44u);
  EXPECT_EQ(tea_decode_field(forty_four), uid);

  // 88 deciphered bytes are handed back whole, not cut to a small buffer.
  const std::string long_text(87, 'q');
  std::string long_field = *TeaEncrypt(long_text);
  EXPECT_EQ(tea_decode_field(long_field), long_text);
}

TEST_F(Tea, DecodeFieldWithoutNulGivesEveryByte) {
  const std::optional<std::string> cipher = tea_encrypt("12345678", default_key());
  std::string field = base64_encode(cipher->substr(0, 8));  // the block without the fill
  EXPECT_EQ(tea_decode_field(field), "12345678");
}

TEST_F(Tea, DecodeFieldFailsWithoutWholeBlocks) {
  for (std::string field : {"", "!!!!", "QUJD", "3JRcZx+G", "=3JRcZx+G8pU"}) {
    EXPECT_FALSE(tea_decode_field(field)) << field;
  }
}

}  // namespace
}  // namespace quenlix::test
