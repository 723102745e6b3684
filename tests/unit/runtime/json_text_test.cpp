/*
 * Checks json_escape, json_escape_append and valid_utf8 against one shared table of inputs and
 * expected texts. The escaping tests walk the table and the printable ASCII range. The valid_utf8
 * test takes whole JSON texts, then feeds the escaped table values back in, which must come out
 * unchanged.
 */
#include "runtime/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct escape_case {
  std::string value;
  std::string escaped;
};

// Some literals are split, as in "\xE2\x98" "b", because a hex escape takes in all hex digits that
// follow it. The entry with a NUL gives its length, since construction from a plain literal would
// stop at that NUL.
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
    {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
    // Ill-formed UTF-8: each maximal invalid part becomes one U+FFFD.
    {"\x80\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"a\xE2\x98" "b", "a\xEF\xBF\xBD" "b"},
    {"end\xE2\x98", "end\xEF\xBF\xBD"},
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x9F\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC3\"", "\xEF\xBF\xBD\\\""},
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

// A relayed JSON text keeps its bytes, quotes and escapes included; only
// what is not UTF-8 becomes U+FFFD.
TEST(ValidUtf8Test, ReplacesOnlyIllFormedSequences) {
  EXPECT_EQ(valid_utf8(R"({"text":"na\u00efve \"x\""})"), R"({"text":"na\u00efve \"x\""})");
  EXPECT_EQ(valid_utf8("{\"text\":\"\xE2\x98\x83\"}"), "{\"text\":\"\xE2\x98\x83\"}");
  // The byte FF and the cut-off pair E2 98 give one U+FFFD each, and the quote that ends the pair
  // survives.
  EXPECT_EQ(valid_utf8("{\"text\":\"a\xff\xE2\x98\"}"),
            "{\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  EXPECT_EQ(valid_utf8(std::string("\0\x80", 2)), std::string("\0\xEF\xBF\xBD", 4));
  for (const auto& c : kCases) {
    // Whatever json_escape_append makes is valid already.
    EXPECT_EQ(valid_utf8(json_escape(c.value)), json_escape(c.value));
  }
}

TEST(JsonEscapeTest, AppendKeepsWhatIsThere) {
  std::string out = "{\"name\":\"";
  json_escape_append(out, "a\"b");
  out += "\"}";
  EXPECT_EQ(out, "{\"name\":\"a\\\"b\"}");
}

}  // namespace
