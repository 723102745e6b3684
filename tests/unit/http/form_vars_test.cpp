/*
 * Runs mg_get_http_var, which finds a named variable in a query string or form body and writes its
 * decoded value into the caller's buffer as a C text. A table of cases goes through one
 * parameterized test that compares the returned length, the text left behind and the guard bytes
 * after the buffer. Separate tests cover what the table does not hold: a NUL inside a value, null
 * pointers, a size of zero, old buffer content, and a view that ends inside a longer text.
 */
#include "http/form_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The result is any negative number.
constexpr int kNegative = -1;

struct read_case {
  const char* name;         // the test's name
  std::string_view params;  // the query string or form body
  const char* variable;
  // Counts the closing NUL as well: in 8 bytes "1234567" fits and "12345678" fails. It must be at
  // least 1 here, since the test reads the buffer back as a C text.
  std::size_t size;  // the buffer's size
  int length;        // the result, or kNegative
  std::string value;  // what the buffer then holds as a C text
};

// Buffers are 32 bytes unless a case is about the size.
const std::vector<read_case> kCases = {
    {"StartOfText", "SerialNo=QX000123&Mac=00:11", "SerialNo", 32, 8, "QX000123"},
    {"AfterAmpersand", "Mac=00:11&SerialNo=QX000123", "SerialNo", 32, 8, "QX000123"},
    {"BetweenOthers", "a=1&SerialNo=QX7&b=2", "SerialNo", 32, 3, "QX7"},
    {"NameLowerCaseInText", "serialno=qx7", "SerialNo", 32, 3, "qx7"},
    {"NameUpperCaseInText", "SERIALNO=QX7", "SerialNo", 32, 3, "QX7"},
    {"PlusIsBlank", "msg=door+open+now", "msg", 32, 13, "door open now"},
    {"EscapedPlusStaysPlus", "msg=1%2B1", "msg", 32, 3, "1+1"},
    {"SlashEscapeUpperCase", "path=web%2Fpem", "path", 32, 7, "web/pem"},
    {"SlashEscapeLowerCase", "path=web%2fpem", "path", 32, 7, "web/pem"},
    {"EscapedAmpersandAndEquals", "v=a%26b%3Dc", "v", 32, 5, "a&b=c"},
    {"HighByteEscape", "v=%C3%A9", "v", 32, 2, "\xC3\xA9"},
    {"EqualsInsideValue", "v=a=b", "v", 32, 3, "a=b"},
    {"MissingVariable", "a=1&b=2", "SerialNo", 32, kNegative, ""},
    {"EmptyParams", "", "SerialNo", 32, kNegative, ""},
    {"EmptyValueBeforeOthers", "SerialNo=&a=1", "SerialNo", 32, 0, ""},
    {"EmptyValueAtEnd", "a=1&SerialNo=", "SerialNo", 32, 0, ""},
    {"ValueFillsBuffer", "v=1234567", "v", 8, 7, "1234567"},
    {"ValueOneOverBuffer", "v=12345678", "v", 8, kNegative, ""},
    {"DecodedLengthCountsNotEncoded", "v=%41%42%43", "v", 4, 3, "ABC"},
    {"DecodedValueOneOver", "v=%41%42%43%44", "v", 4, kNegative, ""},
    {"EmptyValueInOneByte", "v=", "v", 1, 0, ""},
    {"NameAsSuffixOfAnother", "xSerialNo=1", "SerialNo", 32, kNegative, ""},
    {"SuffixSkippedRealOneFound", "xSerialNo=1&SerialNo=2", "SerialNo", 32, 1, "2"},
    {"NameAsPrefixOfAnother", "SerialNoOld=1", "SerialNo", 32, kNegative, ""},
    {"NameWithoutEquals", "SerialNo&x=1", "SerialNo", 32, kNegative, ""},
    {"NameInsideAnotherValue", "a=SerialNo=1", "SerialNo", 32, kNegative, ""},
    {"FirstOccurrenceWins", "v=first&v=second", "v", 32, 5, "first"},
    {"EmptyFieldsSkipped", "&&v=1&", "v", 32, 1, "1"},
    {"TruncatedEscapeAtEnd", "v=%4", "v", 32, 2, "%4"},
    {"LonePercentAtEnd", "v=50%", "v", 32, 3, "50%"},
    {"TruncatedEscapeBeforeAmpersand", "v=%4&w=1", "v", 32, 2, "%4"},
    {"NonHexEscape", "v=%zz", "v", 32, 3, "%zz"},
    {"HalfHexEscape", "v=%4g", "v", 32, 3, "%4g"},
    {"PercentBeforeEscape", "v=%%41", "v", 32, 2, "%A"},
};

class FormVarReadTest : public ::testing::TestWithParam<read_case> {};

TEST_P(FormVarReadTest, ReadsAsTabled) {
  const read_case& c = GetParam();
  // Bytes past `size` are a guard: they must stay as they are.
  constexpr char kGuard = '#';
  // Eight guard bytes follow the size that is passed on, so a small overrun shows as a changed
  // byte and still stays inside the vector.
  std::vector<char> buffer(c.size + 8, kGuard);
  const int length = mg_get_http_var(c.params, c.variable, buffer.data(), c.size);
  // Only the sign is checked, so the code under test may use different negative numbers for
  // different failures.
  if (c.length == kNegative) {
    EXPECT_LT(length, 0);
  } else {
    EXPECT_EQ(length, c.length);
  }
  // Failing rows are compared too: a failed lookup has to leave an empty text, not the guard
  // characters.
  EXPECT_EQ(std::string(buffer.data()), c.value);
  for (std::size_t i = c.size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kGuard) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, FormVarReadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<read_case>& info) {
                           // GoogleTest builds the test's name from this, so each row needs a
                           // unique name of letters and digits.
                           return std::string(info.param.name);
                         });

TEST(FormVarTest, DecodedNulEndsCTextButCountsInLength) {
  char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  // The five are a, b, the decoded NUL, c and d; the closing NUL is not counted.
  ASSERT_EQ(mg_get_http_var("v=ab%00cd", "v", buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 6), std::string("ab\0cd\0", 6));
  EXPECT_EQ(std::string(buffer), "ab");
}

TEST(FormVarTest, NeverWritesToNullOrEmptyBuffer) {
  char buffer[4] = {'#', '#', '#', '#'};
  // With a size of 0 there is no room even for the closing NUL, so the first byte has to stay as
  // it was.
  EXPECT_LT(mg_get_http_var("v=1", "v", buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_LT(mg_get_http_var("v=1", "v", nullptr, 4), 0);
  EXPECT_LT(mg_get_http_var("v=1", "missing", nullptr, 0), 0);
}

TEST(FormVarTest, OverlongValueLeavesEmptyTextAfterEarlierContent) {
  char buffer[4] = {'o', 'l', 'd', '\0'};
  EXPECT_LT(mg_get_http_var("v=toolong", "v", buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
  // The first call already left a NUL in front; without new filling the next check would pass even
  // if the second call wrote nothing.
  std::fill(std::begin(buffer), std::end(buffer), 'x');
  EXPECT_LT(mg_get_http_var("w=1", "v", buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(FormVarTest, NullNameFindsNothing) {
  char buffer[8] = "old";
  EXPECT_LT(mg_get_http_var("v=1", nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(FormVarTest, ReadsOnlyTheGivenViewNotPastIt) {
  // The view ends inside a longer text: what follows it is not the value.
  const std::string text = "v=12&rest";
  char buffer[16];
  // The view is "v=1"; the 2 lies just behind it.
  EXPECT_EQ(mg_get_http_var(std::string_view(text).substr(0, 3), "v", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "1");
  const std::string escape = "v=%41";
  // The view is "v=%4", so the escape is incomplete and stays as two plain characters. Reading one
  // byte too far would give "A" and a length of 1.
  EXPECT_EQ(mg_get_http_var(std::string_view(escape).substr(0, 4), "v", buffer, sizeof buffer), 2);
  EXPECT_STREQ(buffer, "%4");
}

}  // namespace
