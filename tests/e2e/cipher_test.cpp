// The cipher REST functions of the real daemon, over HTTP.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "daemon_harness.h"
#include "http_client.h"

namespace quenlix::test {
namespace {

namespace json = boost::json;

// Escapes what a query value cannot carry as it is.
std::string url_escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0x0F];
    }
  }
  return escaped;
}

class CipherApi : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(harness_.start()); }

  // The reply body of GET /api/v1/`function`?data=`query_value`, parsed.
  json::object call(std::string_view function, std::string_view query_value) {
    const std::optional<http_reply> reply =
        http_get("/api/v1/" + std::string(function) + "?data=" + std::string(query_value));
    if (!reply) {
      ADD_FAILURE() << function << ": no reply";
      return {};
    }
    boost::system::error_code error;
    json::value body = json::parse(reply->body, error);
    if (error || !body.is_object()) {
      ADD_FAILURE() << function << ": not a JSON object: " << reply->body;
      return {};
    }
    EXPECT_EQ(text_of(body.as_object(), "action"), function) << reply->body;
    return body.as_object();
  }

  // Member `key` when it is a string, else "".
  static std::string text_of(const json::object& reply, std::string_view key) {
    const json::value* member = reply.if_contains(key);
    return member != nullptr && member->is_string() ? std::string(member->as_string()) : "";
  }

  // "data" of a successful reply, or "" after a failure is recorded.
  std::string data_of(const json::object& reply) {
    const json::value* success = reply.if_contains("success");
    if (success == nullptr || !success->is_bool() || !success->as_bool() ||
        reply.if_contains("data") == nullptr || !reply.at("data").is_string()) {
      ADD_FAILURE() << "not a success: " << json::serialize(reply);
      return "";
    }
    return std::string(reply.at("data").as_string());
  }

  // Makes an RSA key pair in the daemon's working directory.
  void make_rsa_keys(bool keep_private) {
    const std::string private_path = (harness_.workdir() / "rsa_private.pem").string();
    const std::string public_path = (harness_.workdir() / "rsa_public.pem").string();
    ASSERT_EQ(run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                           "rsa_keygen_bits:2048", "-out", private_path}),
              0);
    ASSERT_EQ(run_command({"openssl", "pkey", "-in", private_path, "-pubout", "-out", public_path}),
              0);
    if (!keep_private) std::filesystem::remove(private_path);
  }

  daemon_harness harness_;
};

TEST_F(CipherApi, TeaEncodeOfAbcDecodesBackWithTheSameRaw) {
  const json::object encoded = call("teaEncode", "abc");
  const std::string tea_text = data_of(encoded);
  const std::string raw = text_of(encoded, "raw");
  EXPECT_EQ(raw.size(), 16u);
  EXPECT_EQ(raw.find_first_not_of("0123456789ABCDEF"), std::string::npos) << raw;
  ASSERT_EQ(tea_text.size(), 12u);
  EXPECT_EQ(tea_text.back(), '=');

  const json::object decoded = call("teaDecode", url_escape(tea_text));
  EXPECT_EQ(data_of(decoded), "abc");
  EXPECT_EQ(text_of(decoded, "raw"), raw);

  // Sent as it is, its '+' arrives as a blank; the text still decodes.
  const json::object unescaped = call("teaDecode", tea_text);
  EXPECT_EQ(data_of(unescaped), "abc");
}

TEST_F(CipherApi, TeaDecodeOfTextThatIsNotBase64GivesEmptyTexts) {
  const json::object decoded = call("teaDecode", "%21%21%21%21");
  EXPECT_EQ(data_of(decoded), "");
  EXPECT_EQ(text_of(decoded, "raw"), "");
}

TEST_F(CipherApi, AesEncodeAndDecodeRoundTrip) {
  const std::string uid = "ABCDEFGHJKLMNPRSTUVW";  // a TUTK UID has 20 characters
  const std::string aes_text = data_of(call("aesEncode", uid));
  EXPECT_EQ(aes_text.size(), 44u);
  EXPECT_EQ(data_of(call("aesDecode", url_escape(aes_text))), uid);
  EXPECT_EQ(data_of(call("aesDecode", aes_text)), uid);
}

TEST_F(CipherApi, RsaEncodeAndDecodeRoundTrip) {
  make_rsa_keys(true);
  const std::string text = "20001A1B2C3D4 secret";
  const std::string rsa_text = data_of(call("rsaEncode", url_escape(text)));
  EXPECT_EQ(rsa_text.size(), 344u);
  EXPECT_EQ(data_of(call("rsaDecode", url_escape(rsa_text))), text);
  EXPECT_EQ(data_of(call("rsaDecode", rsa_text)), text);
}

TEST_F(CipherApi, RsaDecodeWithoutPrivateKeyIsADecryptError) {
  make_rsa_keys(false);
  const std::string rsa_text = data_of(call("rsaEncode", "abc"));
  ASSERT_EQ(rsa_text.size(), 344u);
  const std::optional<http_reply> reply =
      http_get("/api/v1/rsaDecode?data=" + url_escape(rsa_text));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"success":false,"data":"data Decrypt error","action":"rsaDecode"})");
  EXPECT_TRUE(harness_.wait_for_stdout("Private key path error"));
}

TEST_F(CipherApi, MissingDataIsAContentError) {
  const std::optional<http_reply> reply = http_get("/api/v1/aesDecode?text=abc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"success":false,"data":"data content error","action":"aesDecode"})");
}

}  // namespace
}  // namespace quenlix::test
