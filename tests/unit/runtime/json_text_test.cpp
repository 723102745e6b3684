#include "runtime/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct escape_case {
  std::string value;
  std::string escaped;
};

const std::vector<escape_case> kCases = {
    {"", ""},
    {"QX-000123 door/gate #2", "QX-000123 door/gate #2"},
    {"say \"open\"", "say \\\"open\\\""},
    {"C:\\certs\\dev.pem", "C:\\\\certs\\\\dev.pem"},
    {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
    {std::string("a\0b", 3), "a\\u0000b"},
    {"\x01\x1f", "\\u0001\\u001f"},
    {"\x1b[0m", "\\u001b[0m"},
    {"\x0b", "\\u000b"},
    {"del\x7f", "del\\u007f"},
    {"na\xC3\xAFve \xE2\x98\x83", "na\xC3\xAFve \xE2\x98\x83"},
    {"\x80\xff\xfe", "\x80\xff\xfe"},
};

TEST(JsonEscapeTest, EscapesAsTabled) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    EXPECT_EQ(json_escape(c.value), c.escaped);
  }
}

TEST(JsonEscapeTest, LeavesPrintableAsciiUnchangedButQuoteAndBackslash) {
  for (char c = 0x20; c < 0x7F; ++c) {
    if (c == '"' || c == '\\') continue;
    EXPECT_EQ(json_escape(std::string(1, c)), std::string(1, c)) << "character " << int{c};
  }
}

TEST(JsonEscapeTest, AppendKeepsWhatIsThere) {
  std::string out = "{\"name\":\"";
  json_escape_append(out, "a\"b");
  out += "\"}";
  EXPECT_EQ(out, "{\"name\":\"a\\\"b\"}");
}

}  // namespace
