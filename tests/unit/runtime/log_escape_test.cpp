// Values from outside reach the log as one line each.
#include "runtime/log_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Newline becomes \n and the other control bytes tabled below 0x20 become \x with two upper-case
// hex digits; DEL, UTF-8 bytes and backslashes are copied.
TEST(LogEscape, WritesControlCharactersOutAndCopiesTheRest) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"2000100000001", "2000100000001"},
      {"", ""},
      {"S1\n[S1]\nM1=EVIL", "S1\\n[S1]\\nM1=EVIL"},
      {"a\rb\tc", "a\\x0Db\\x09c"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"\x1f ~\x7f", "\\x1F ~\x7f"},
      {"caf\xc3\xa9 \\n", "caf\xc3\xa9 \\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_escape(c.text), c.logged) << c.text;
    // Checked apart from the table, so a raw newline in an expected text fails too.
    EXPECT_EQ(log_escape(c.text).find('\n'), std::string::npos);
  }
}

}  // namespace
