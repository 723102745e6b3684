// The six cipher REST functions called as the dispatcher calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cipher/cipher.h"
#include "cipher/encrypt.h"
#include "cipher_settings.h"
#include "http/rest_dispatcher.h"
#include "scratch_dir.h"

namespace quenlix::test {
namespace {

// The status and reply text of one call, in the same form for both kinds of function.
struct call_result {
  int code;
  std::string text;
};

// A REST function of either kind, called with `params`.
struct rest_function {
  const char* name;
  // Exactly one of the two pointers is set; the call operator picks the calling convention by
  // testing this one.
  rest_fixed_function fixed;
  rest_string_function string;

  call_result operator()(std::string_view params) const {
    if (fixed != nullptr) {
      // Zeroed so that the buffer is a terminated text even if the function writes nothing; the
      // conversion to std::string stops at the first NUL.
      char out[kRestBufferSize] = {};
      const int code = fixed(out, params);
      return {code, out};
    }
    std::string out;
    const int code = string(out, params);
    return {code, out};
  }
};

// The name has to match the action that the function puts into its reply, since the error test
// builds its expected text from it.
const rest_function kTeaEncode{"teaEncode", teaEncodeFun, nullptr};
const rest_function kTeaDecode{"teaDecode", teaDecodeFun, nullptr};
const rest_function kAesEncode{"aesEncode", nullptr, aesEncodeFun};
const rest_function kAesDecode{"aesDecode", nullptr, aesDecodeFun};
const rest_function kRsaEncode{"rsaEncode", nullptr, rsaEncodeFun};
const rest_function kRsaDecode{"rsaDecode", nullptr, rsaDecodeFun};

// The parameter text of "data" holding `value`, which needs no escaping.
std::string data_param(std::string_view value) { return "data=" + std::string(value); }

class CipherRest : public CipherTest {
 protected:
  // No RSA key files here, unless a test writes them.
  scratch_dir dir_;
  // Must be declared after dir_, because members are initialised in order of declaration and this
  // one takes its path. Destruction runs the other way round, so it ends before dir_ does.
  working_dir in_dir_{dir_.path()};
};

struct missing_case {
  const rest_function* function;
  std::string params;
};

// "data" counts only when non-empty and short enough: up to 127 characters
// for plain and TEA texts, 511 for AES and RSA texts.
const missing_case kMissing[] = {
    {&kTeaEncode, ""},
    {&kTeaEncode, "Data="},
    {&kTeaEncode, "text=abc"},
    {&kTeaEncode, data_param(std::string(128, 'a'))},
    {&kTeaDecode, data_param(std::string(128, 'A'))},
    {&kAesEncode, data_param(std::string(128, 'a'))},
    {&kAesDecode, data_param(std::string(512, 'A'))},
    {&kRsaEncode, data_param(std::string(128, 'a'))},
    {&kRsaDecode, "data"},
    {&kRsaDecode, data_param(std::string(512, 'A'))},
};

// The reply is a fragment, a quoted value followed by further members, and not a complete JSON
// object. Error replies keep the same form and still name the action.
TEST_F(CipherRest, MissingOrOverlongDataIsAContentError) {
  for (const auto& c : kMissing) {
    const call_result result = (*c.function)(c.params);
    EXPECT_EQ(result.code, -1) << c.function->name << " " << c.params.size();
    EXPECT_EQ(result.text, "\"data content error\",\"action\":\"" + std::string(c.function->name) +
                               "\"")
        << c.function->name << " " << c.params.size();
  }
}

struct reply_case {
  const char* why;
  const rest_function* function;
  std::string params;
  int code;
  std::string text;
};

// Undecipherable TEA and AES input is no error here: the code stays 0 and the text is empty, while
// RSA without a key file gives -1. "QUJD" decodes to three bytes, too few for an 8-byte TEA block,
// yet raw still shows them as 414243. A '+' sent as %2B arrives intact; a bare '+' is read as a
// blank and turned back before decoding.
const reply_case kReplies[] = {
    {"TEA of abc", &kTeaEncode, "data=abc", 0,
     R"("3JRcZx+G8pU=","raw":"DC945C671F86F295","action":"teaEncode")"},
    {"name without regard to case", &kTeaEncode, "DATA=abc", 0,
     R"("3JRcZx+G8pU=","raw":"DC945C671F86F295","action":"teaEncode")"},
    {"TEA back with its raw", &kTeaDecode, "data=3JRcZx%2BG8pU%3D", 0,
     R"("abc","raw":"DC945C671F86F295","action":"teaDecode")"},
    {"TEA '+' arriving as a blank", &kTeaDecode, "data=3JRcZx+G8pU=", 0,
     R"("abc","raw":"DC945C671F86F295","action":"teaDecode")"},
    {"TEA not Base64", &kTeaDecode, "data=!!!!", 0, R"("","raw":"","action":"teaDecode")"},
    {"TEA not whole blocks", &kTeaDecode, "data=QUJD", 0,
     R"("","raw":"414243","action":"teaDecode")"},
    {"AES of abc", &kAesEncode, "data=abc", 0, R"("Mnk1qkN6xRDOBc5sHwol0g==","action":"aesEncode")"},
    {"AES back", &kAesDecode, "data=Mnk1qkN6xRDOBc5sHwol0g%3D%3D", 0,
     R"("abc","action":"aesDecode")"},
    {"AES '+' arriving as a blank", &kAesDecode,
     "data=outud3eJoIKVJy8pRi8cUKZBVSJEB1XSQUf+EUE/9aA=", 0,
     R"("0123456789ABCDE","action":"aesDecode")"},
    {"AES odd length", &kAesDecode, "data=Mnk1qkN6x", 0, R"("","action":"aesDecode")"},
    {"AES not Base64", &kAesDecode, "data=*", 0, R"("","action":"aesDecode")"},
    {"RSA without public key", &kRsaEncode, "data=abc", -1,
     R"("data Encrypt error","action":"rsaEncode")"},
    {"RSA without private key", &kRsaDecode, "data=AAAA", -1,
     R"("data Decrypt error","action":"rsaDecode")"},
};

TEST_F(CipherRest, RepliesWithTheTextForEachInput) {
  for (const auto& c : kReplies) {
    const call_result result = (*c.function)(c.params);
    EXPECT_EQ(result.code, c.code) << c.why;
    EXPECT_EQ(result.text, c.text) << c.why;
  }
}

// 127 characters and their NUL make 128 bytes, and the fill adds a whole block, giving 136. That
// is 184 characters in Base64 and 272 in hex.
TEST_F(CipherRest, LongestTeaTextFitsTheFixedBuffer) {
  const std::string text(127, 'z');
  const call_result encoded = kTeaEncode(data_param(text));
  ASSERT_EQ(encoded.code, 0);
  // The Base64 text starts after the opening quote; the nine characters of the raw member's
  // lead-in follow it, so the hex starts at 1 + 184 + 9 = 194.
  const std::string base64 = encoded.text.substr(1, 184);
  EXPECT_EQ(encoded.text, "\"" + base64 + "\",\"raw\":\"" + encoded.text.substr(194, 272) +
                              "\",\"action\":\"teaEncode\"");
  // Together with the rebuilt reply above, this shows that the cut took the whole Base64 text and
  // nothing beyond it.
  EXPECT_EQ(base64.find('"'), std::string::npos);

  // The Base64 text itself is too long for teaDecode (184 characters).
  EXPECT_EQ(kTeaDecode(data_param(base64)).code, -1);
}

TEST_F(CipherRest, DecipheredTextIsEscapedInTheReply) {
  std::optional<std::string> tea = TeaEncrypt("say \"hi\"\\\n");
  ASSERT_TRUE(tea);
  // The text goes in without escaping, so a '+' in it would arrive as a blank and rely on the
  // repair.
  const call_result result = kTeaDecode("data=" + *tea);
  // Twenty characters cover the escaped text and the start of the next member, which leaves the
  // hex out of the comparison.
  EXPECT_EQ(result.text.substr(0, 20), R"("say \"hi\"\\\n","ra)");

  std::optional<std::string> aes = AesEncrypt("a\"b");
  const call_result aes_result = kAesDecode("data=" + *aes);
  EXPECT_EQ(aes_result.text, R"("a\"b","action":"aesDecode")");

  // Deciphered bytes that are not UTF-8 reach the JSON reply as U+FFFD.
  std::optional<std::string> not_utf8 = AesEncrypt("bad \xff end");
  ASSERT_TRUE(not_utf8);
  EXPECT_EQ(kAesDecode("data=" + *not_utf8).text,
            "\"bad \xEF\xBF\xBD end\",\"action\":\"aesDecode\"");
}

// Earlier content of the output stays in front of the reply, unlike with Base64Encode, which
// replaces it.
TEST_F(CipherRest, StringFunctionsAppendToTheirOutput) {
  std::string out = "prefix:";
  EXPECT_EQ(aesEncodeFun(out, "data=abc"), 0);
  EXPECT_EQ(out, R"(prefix:"Mnk1qkN6xRDOBc5sHwol0g==","action":"aesEncode")");
}

TEST_F(CipherRest, RsaRoundTripWithKeysInTheWorkingDirectory) {
  // Needs the openssl tool on the path. The relative file names put both keys into the working
  // directory, where the REST functions look for them.
  ASSERT_EQ(std::system("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                        "-out rsa_private.pem 2>/dev/null && "
                        "openssl pkey -in rsa_private.pem -pubout -out rsa_public.pem"),
            0);
  const call_result encoded = kRsaEncode("data=20001A1B2C3D4");
  ASSERT_EQ(encoded.code, 0) << encoded.text;
  // A 2048-bit key gives 256 bytes of ciphertext, which is 86 groups or 344 characters. PKCS #1
  // encryption padding is random, so only the shape of the reply can be compared with a fixed
  // text.
  const std::string base64 = encoded.text.substr(1, 344);
  EXPECT_EQ(encoded.text, "\"" + base64 + "\",\"action\":\"rsaEncode\"");

  std::string blanks = base64;
  // Does by hand what parameter parsing does to a bare '+'.
  for (char& c : blanks) c = c == '+' ? ' ' : c;
  EXPECT_EQ(kRsaDecode("data=" + blanks).text, R"("20001A1B2C3D4","action":"rsaDecode")");
  // All-zero ciphertext deciphers to bytes without PKCS #1 padding.
  EXPECT_EQ(kRsaDecode("data=" + base64_encode(std::string(256, '\0'))).text,
            R"("data Decrypt error","action":"rsaDecode")");
}

}  // namespace
}  // namespace quenlix::test
