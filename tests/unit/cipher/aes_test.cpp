/*
 * Checks AES-128-CBC with zero fill, from raw bytes up to the Base64 texts that AesEncrypt and
 * AesDecrypt exchange. The expected texts come from a separate tool, so a mistake made alike in
 * both directions cannot cancel itself out. Key and IV are taken from g_uConfig, which the fixture
 * rewrites before each test, so a test may spoil them without putting them back. The raw functions
 * give a status and fill a string, while the text functions return an optional.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "cipher/cipher.h"
#include "cipher_settings.h"

namespace quenlix::test {
namespace {

class Aes : public CipherTest {};

// The fill is 16 - n % 16 bytes, so a length that is already whole still gains a full block: 15
// grows to 16, but 16 grows to 32.
TEST_F(Aes, PaddingAddsOneToSixteenZeroBytes) {
  const std::pair<std::size_t, std::size_t> kLengths[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32},
                                                          {17, 32}, {31, 32}, {32, 48}};
  for (const auto& [n, padded] : kLengths) {
    const std::string result = padding_buf(std::string(n, 'x'));
    EXPECT_EQ(result, std::string(n, 'x') + std::string(padded - n, '\0')) << n;
  }
}

// Expected texts from the command line, with the deployment's key and IV as hex:
//   printf 'abc\0\0\0\0\0\0\0\0\0\0\0\0\0' | openssl enc -aes-128-cbc -nopad
//     -K 35373032383634313339313035373233 -iv 36303731393330353138323436333930 | base64
// (one command line), and likewise for "0123456789ABCDE" and seventeen NULs.
struct aes_vector {
  std::string text;
  std::string aes_text;
};

const aes_vector kVectors[] = {
    {"abc", "Mnk1qkN6xRDOBc5sHwol0g=="},
    {"0123456789ABCDE", "outud3eJoIKVJy8pRi8cUKZBVSJEB1XSQUf+EUE/9aA="},
};

TEST_F(Aes, AesEncryptMatchesTheOpensslTool) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(AesEncrypt(v.text), v.aes_text) << v.text;
    std::string repaired = v.aes_text;
    EXPECT_EQ(AesDecrypt(repaired), v.text) << v.text;
  }
}

TEST_F(Aes, EveryCallStartsFromTheConfiguredIv) {
  // With chaining carried over, the second text would differ from the first.
  EXPECT_EQ(AesEncrypt("abc"), AesEncrypt("abc"));
  EXPECT_EQ(AesEncrypt("abc"), kVectors[0].aes_text);
}

TEST_F(Aes, ThreadsSharingTheCipherGetTheSameTexts) {
  // The cipher is shared by every context; texts of concurrent calls must
  // not affect one another.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::latch start(kThreads);
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start, &mismatches] {
      // Holds each thread until all eight have arrived, so that their calls really overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Neighbouring threads use different vectors in the same round (t=0, i=0 takes 0; t=1, i=0
        // takes 1), so state leaking between calls would show up as a wrong text.
        const aes_vector& v = kVectors[(t + i) % 2];
        std::string text = v.aes_text;
        if (AesEncrypt(v.text) != v.aes_text || AesDecrypt(text) != v.text) ++mismatches[t];
      }
    });
  }
  // Each thread counts only in its own element, so no lock is needed, but the counts may be read
  // only after the joins.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

struct length_case {
  std::size_t characters;
  std::size_t cipher_bytes;
  std::size_t aes_text;
};

// The NUL is enciphered too: 14 characters make 15 bytes, filled to 16, or 24 in Base64; 15
// characters make 16 bytes, which fill to 32, or 44 in Base64.
const length_case kLengths[] = {{14, 16, 24}, {15, 32, 44}, {20, 32, 44}};

TEST_F(Aes, TextLengthsFollowTheZeroFill) {
  for (const auto& c : kLengths) {
    const std::string text(c.characters, 'u');
    std::string cipher;
    ASSERT_EQ(aes_encrypt(text + '\0', cipher), 0);
    EXPECT_EQ(cipher.size(), c.cipher_bytes) << c.characters;

    std::optional<std::string> aes_text = AesEncrypt(text);
    ASSERT_TRUE(aes_text);
    EXPECT_EQ(aes_text->size(), c.aes_text) << c.characters;
    EXPECT_EQ(AesDecrypt(*aes_text), text);
  }
}

TEST_F(Aes, DecryptAppendsUpToTheFirstNul) {
  std::string out = "kept:";
  std::string cipher;
  // The explicit length 8 keeps the bytes after the embedded NUL, which decryption then has to
  // drop.
  ASSERT_EQ(aes_encrypt(std::string("uid\0tail", 8), cipher), 0);
  ASSERT_EQ(aes_decrypt(cipher, out), 0);
  EXPECT_EQ(out, "kept:uid");
}

TEST_F(Aes, OnlyWholeBlocksAreDeciphered) {
  std::string cipher;
  ASSERT_EQ(aes_encrypt(std::string("abc\0", 4), cipher), 0);
  std::string plain;
  // Of these 19 bytes only the first 16 form a block; the three left over are ignored, not
  // reported.
  EXPECT_EQ(aes_decrypt(cipher + "odd", plain), 0);
  EXPECT_EQ(plain, "abc");

  // Decryption appends, so "abc" would otherwise still be there and hide what the short input
  // gives.
  plain.clear();
  EXPECT_EQ(aes_decrypt(cipher.substr(0, 15), plain), 0);
  EXPECT_EQ(plain, "");
}

struct aes_text_case {
  const char* why;
  std::string text;
  std::optional<std::string> plain;
};

// Each case expects an optional that holds a text, possibly an empty one; nullopt would not
// compare equal to "".
const aes_text_case kAesTexts[] = {
    {"'+' arrived as a blank", "outud3eJoIKVJy8pRi8cUKZBVSJEB1XSQUf EUE/9aA=", "0123456789ABCDE"},
    {"not Base64", "!!!!", ""},
    {"odd length, less than a block", "Mnk1qkN", ""},
    {"empty", "", ""},
};

TEST_F(Aes, AesDecryptOfOddTextsGivesEmptyText) {
  for (const auto& c : kAesTexts) {
    std::string text = c.text;
    EXPECT_EQ(AesDecrypt(text), c.plain) << c.why;
  }
}

TEST_F(Aes, WrongKeyGarblesInsteadOfFailing) {
  std::string text = kVectors[0].aes_text;
  g_uConfig.aes_key[0] = '6';
  // Zero fill carries nothing that could be verified, so a wrong key still yields a text.
  const std::optional<std::string> plain = AesDecrypt(text);
  ASSERT_TRUE(plain);
  EXPECT_NE(*plain, "abc");
}

TEST_F(Aes, UnusableKeyOrIvIsLoggedAndRefused) {
  const std::pair<char*, std::string> kBroken[] = {
      {g_uConfig.aes_key, "57028641391057"},            // short key
      {g_uConfig.aes_iv, "60719305182463901"},          // long IV
  };
  for (const auto& [field, value] : kBroken) {
    // Restores both settings first, so that only one is broken in each round.
    use_deployment_ciphers();
    std::snprintf(field, 128, "%s", value.c_str());
    std::string out;
    EXPECT_EQ(encrypt_lines_of([&] { EXPECT_EQ(aes_encrypt("abc", out), -1); }),
              "Unable to set encryption key in AES\n")
        << value;
    EXPECT_EQ(encrypt_lines_of([&] { EXPECT_EQ(aes_decrypt(std::string(16, 'x'), out), -1); }),
              "Unable to set decryption key in AES\n")
        << value;
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace quenlix::test
