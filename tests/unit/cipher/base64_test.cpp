/*
 * Checks two Base64 encoders against published vectors and each other, then the decoder, the
 * length calculation and the repair of blanks. The encoders differ in form: one gives a status and
 * fills a string, the other returns the text. No cipher settings are involved, so these tests need
 * no fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "cipher/cipher.h"

namespace {

struct encoding_case {
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10.
const encoding_case kRfcVectors[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, BothEncodersGiveTheRfcTexts) {
  for (const auto& c : kRfcVectors) {
    // The old content must be gone afterwards: this encoder replaces its output and does not
    // append.
    std::string filtered = "left over";
    ASSERT_EQ(Base64Encode(c.bytes, filtered), 0);
    EXPECT_EQ(filtered, c.text) << c.bytes;
    EXPECT_EQ(base64_encode(c.bytes), c.text) << c.bytes;
  }
}

TEST(Base64, EncodersAgreeOnEveryLengthWithoutLineBreaks) {
  std::string bytes;
  // One byte is added per round, so bytes holds n bytes here; 200 bytes make 268 characters, well
  // past the 64 at which OpenSSL's Base64 filter breaks lines by default.
  for (int n = 0; n <= 200; ++n) {
    std::string filtered;
    ASSERT_EQ(Base64Encode(bytes, filtered), 0);
    EXPECT_EQ(filtered, base64_encode(bytes)) << n;
    EXPECT_EQ(filtered.find('\n'), std::string::npos) << n;
    EXPECT_EQ(base64_decode(filtered), bytes) << n;
    bytes += static_cast<char>(n * 37 + 11);  // every byte value soon appears
  }
}

struct decoding_case {
  const char* why;
  std::string text;
  std::string bytes;
};

// Decoding goes by groups of four and keeps what came before the first bad group: "Zm9v!mFyYmFy"
// gives "foo" although its last group is valid.
const decoding_case kDecoding[] = {
    {"whole groups", "Zm9vYmFy", "foobar"},
    {"'==' ends the data with one byte", "Zm9vYg==", "foob"},
    {"'=' ends the data with two bytes", "Zm9vYmE=", "fooba"},
    {"fewer than four characters left", "Zm9vYmF", "foo"},
    {"a character outside the alphabet", "Zm9v!mFyYmFy", "foo"},
    {"a blank is outside the alphabet", "Zm9vYm y", "foo"},
    {"nothing after a group ending in '='", "Zg==Zm9v", "f"},
    {"'=' in the third place", "Zm=vZm9v", "f"},
    {"'=' in the first places", "Zm9v=m9v", "foo"},
    {"no valid group", "!!!!", ""},
    {"too short", "Zm9", ""},
    {"empty", "", ""},
    {"binary bytes", "AP8AgA==", std::string("\x00\xff\x00\x80", 4)},
};

TEST(Base64, DecoderStopsWhereTheGroupsStopBeingBase64) {
  for (const auto& c : kDecoding) {
    const std::string bytes = base64_decode(c.text);
    EXPECT_EQ(bytes, c.bytes) << c.why;
    EXPECT_EQ(bytes.c_str()[bytes.size()], '\0') << c.why;
  }
}

struct length_case {
  std::string text;
  std::size_t length;
};

// The length is three quarters of the characters less one for each closing '=': 24 gives 18, and
// "==" takes it to 16.
const length_case kLengths[] = {
    {"QUJDREVGR0hJSktMTU5PUA==", 16},  // 24 characters ending in "=="
    {"QUJDREVGR0hJSktMTU5PUFE=", 17},  // one '='
    {"QUJDREVGR0hJSktMTU5PUFFS", 18},  // none
    {"Zg==", 1},
    {"", 0},
    {"=", 0},   // would be negative
    {"==", 0},  // would be negative
};

TEST(Base64, CalcDecodeLengthCountsTheAnnouncedBytes) {
  for (const auto& c : kLengths) {
    EXPECT_EQ(calcDecodeLength(c.text), c.length) << c.text;
  }
}

// Blanks at either end and in a row are each replaced in place, so the length stays the same; a
// std::string and a char array are both accepted.
TEST(Base64, BlanksTurnBackIntoPlus) {
  std::string text = " 3JRcZx G8pU= ";
  convert_get_base64_text(text);
  EXPECT_EQ(text, "+3JRcZx+G8pU=+");

  char buffer[] = "a b  c";
  convert_get_base64_text(buffer);
  EXPECT_STREQ(buffer, "a+b++c");
}

}  // namespace
