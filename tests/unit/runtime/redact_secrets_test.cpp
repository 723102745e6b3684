// Log lines never show the value of a "Token" or "Password" member.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/redact.h"

namespace quenlix::test {
namespace {

struct redaction_case {
  const char* name;
  std::string text;
  std::string logged;
};

// Failures name the case, not its bytes.
void PrintTo(const redaction_case& c, std::ostream* out) { *out << c.name; }

class RedactSecrets : public testing::TestWithParam<redaction_case> {};

TEST_P(RedactSecrets, MasksSecretValuesOnly) {
  EXPECT_EQ(redact_secrets(GetParam().text), GetParam().logged);
}

// A limited masking is the start of the whole one, wherever the limit falls
// (inside a secret, inside its mask, after it).
TEST_P(RedactSecrets, LimitedMaskingIsTheStartOfTheWholeOne) {
  const std::string& logged = GetParam().logged;
  for (std::size_t limit = 0; limit <= logged.size() + 2; ++limit) {
    EXPECT_EQ(redact_secrets(GetParam().text, limit), logged.substr(0, limit)) << limit;
  }
}

const redaction_case kCases[] = {
    {"PasswordOfAnOpenboxFrame",
     R"({"action":"openbox","data":{"Account":"dealer","Password":"s3cret","MSubtype":"0"}})",
     R"({"action":"openbox","data":{"Account":"dealer","Password":"****","MSubtype":"0"}})"},
    {"TokenOfAGreeting", R"({"ProcessStep":"1","Token":"tok-42","SerialNo":"BOX1"})",
     R"({"ProcessStep":"1","Token":"****","SerialNo":"BOX1"})"},
    // A member given twice is read as JSON readers read it: the last one.
    {"EverySecretOfAText", R"({"Token":"a","x":{"Password":"b"},"Token2":"c","Token":"d"})",
     R"({"Token":"****","x":{"Password":"****"},"Token2":"c"})"},
    {"MaskHidesTheLength", R"({"Password":"a much longer password than four"})",
     R"({"Password":"****"})"},
    {"EmptyValueHasNothingToHide", R"({"Token":"","SerialNo":""})",
     R"({"Token":"","SerialNo":""})"},
    {"BlankTokenOfTheStopReply", R"({"ProcessStep":"255","Token":" ","SerialNo":""})",
     R"({"ProcessStep":"255","Token":"****","SerialNo":""})"},
    {"EscapedQuoteStaysInsideTheValue", R"({"Password":"a\"b\\","Account":"x"})",
     R"({"Password":"****","Account":"x"})"},
    {"BlanksAroundTheColon", "{\"Password\" :\t\"pw\" }", "{\"Password\":\"****\"}"},
    {"NameInAnyCase", R"({"password":"pw","TOKEN":"tk"})", R"({"password":"****","TOKEN":"****"})"},
    {"NumberValue", R"({"Password":123456,"a":1})", R"({"Password":"****","a":1})"},
    {"LiteralValue", R"({"Token":true,"a":null})", R"({"Token":"****","a":null})"},
    {"NullValueHidesNothing", R"({"Token":null})", R"({"Token":null})"},
    // A text that names a secret but is no JSON cannot be masked member by
    // member: it is masked whole.
    {"TextCutShortIsMaskedWhole", R"({"Password":"abcdef)", "****"},
    {"SecretNameInAnotherText", R"(Password: "abcdef")", "****"},
    // A value that looks like the start of a secret member is a value: the
    // password after it stays masked, quote and all (a scan of the text
    // took the account's quotes for the member's and logged
    // "\"Password\":\"****\"QfzLeakPw5").
    {"AccountHoldingAPasswordMembersStart",
     R"({"action":"openbox","data":{"Account":"\"Password\":\"","Password":"x\"QfzLeakPw5"}})",
     R"({"action":"openbox","data":{"Account":"\"Password\":\"","Password":"****"}})"},
    {"NestedAccountHoldingAPasswordMembersStart",
     R"({"data":"{\"Account\":\"\\\"Password\\\":\\\"\",\"Password\":\"x\\\"QfzLeakPw5\"}"})",
     R"({"data":"{\"Account\":\"\\\"Password\\\":\\\"\",\"Password\":\"****\"}"})"},
    {"NameWrittenWithEscapes", R"({"Pass\u0077ord":"QfzLeakPw5","T\u006fken":"QfzLeakPw5"})",
     R"({"Password":"****","Token":"****"})"},
    {"SecretsInAnArray", R"([{"Token":"QfzLeakPw5"},"x"])", R"([{"Token":"****"},"x"])"},
    {"NothingToMaskKeepsItsForm", "{ \"a\" : 1 }", "{ \"a\" : 1 }"},
    {"SecretsInsideAJsonString", R"({"data":"{\"Password\":\"pw\\\"x\",\"Account\":\"acc\"}"})",
     R"({"data":"{\"Password\":\"****\",\"Account\":\"acc\"}"})"},
    {"LongerNamesAreNotSecrets", R"({"system_token":"v","Tokens":"w","TokenX":"y"})",
     R"({"system_token":"v","Tokens":"w","TokenX":"y"})"},
    {"NameAsAValueIsNotAMember", R"({"text":"Token","b":"c"})", R"({"text":"Token","b":"c"})"},
    {"ObjectValueKeepsItsMembers", R"({"Token":{"a":"b"}})", R"({"Token":{"a":"b"}})"},
    {"PlainText", "Websocket link /openbox", "Websocket link /openbox"},
    {"EmptyText", "", ""},
};

// Whatever its quoting, the password of the cases that carry it is never
// logged.
TEST_P(RedactSecrets, ThePasswordNeverShows) {
  if (GetParam().text.find("QfzLeakPw5") == std::string::npos) return;
  EXPECT_EQ(redact_secrets(GetParam().text).find("QfzLeakPw5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Texts, RedactSecrets, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlix::test
