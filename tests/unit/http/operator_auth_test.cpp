// The operator password's hash text and the settings check.
#include "http/operator_auth.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using quenlix::http::operator_credential_problem;
using quenlix::http::operator_password_hash;
using quenlix::http::operator_password_matches;

TEST(OperatorPassword, HashMatchesItsPasswordOnlyAndIsSaltedAfresh) {
  const std::string hash = operator_password_hash("s3cret:with colon");
  // With position 0, rfind can match only at the very start, so this is a prefix check. A hash in
  // another format ends the test here.
  ASSERT_EQ(hash.rfind("pbkdf2-sha256$20000$", 0), 0u) << hash;
  EXPECT_EQ(hash.find("s3cret"), std::string::npos);
  EXPECT_TRUE(operator_password_matches("s3cret:with colon", hash));
  for (const char* wrong : {"", "s3cret:with colo", "s3cret:with colon ", "S3cret:with colon"}) {
    EXPECT_FALSE(operator_password_matches(wrong, hash)) << wrong;
  }
  const std::string again = operator_password_hash("s3cret:with colon");
  EXPECT_NE(again, hash);  // another salt
  EXPECT_TRUE(operator_password_matches("s3cret:with colon", again));
}

TEST(OperatorPassword, MalformedHashesMatchNothing) {
  const std::string good = operator_password_hash("pw");
  // "pbkdf2-sha256" has 13 characters, so the first '$' is at index 13 and a search from 14 finds
  // the one that follows the iteration count.
  const std::string tail = good.substr(good.find('$', 14));  // "$<salt>$<hash>"
  // Apart from the empty text and the bare password, each entry spoils one part of a good hash:
  // the scheme, the count (zero, negative, not a number, too large), the length or the last
  // character. substr(13) keeps the first '$', so only the name before it changes.
  for (const std::string& hash :
       {std::string(), std::string("pw"), "pbkdf2-sha1" + good.substr(13),
        "pbkdf2-sha256$0" + tail, "pbkdf2-sha256$-1" + tail, "pbkdf2-sha256$x" + tail,
        "pbkdf2-sha256$99999999999" + tail, good.substr(0, good.size() - 2),
        good + "0", good + "$", good.substr(0, good.size() - 1) + "g"}) {
    EXPECT_FALSE(operator_password_matches("pw", hash)) << hash;
  }
}

TEST(OperatorPassword, SettingsAreCheckedAsAPair) {
  const std::string hash = operator_password_hash("pw");
  const struct {
    const char* user;
    std::string password;
    bool usable;
  } cases[] = {
      {"", "", true},  // no credential: the console is open, as before
      {"operator", hash, true},
      {"operator", "", false},
      {"operator", "pw", false},
      {"", hash, false},
  };
  for (const auto& c : cases) {
    config_record config{};
    std::strcpy(config.console_user, c.user);
    std::strcpy(config.console_password, c.password.c_str());
    // A null result means the pair is usable: both values empty, or a user together with a hash.
    EXPECT_EQ(operator_credential_problem(config) == nullptr, c.usable)
        << c.user << " / " << c.password;
  }
}

}  // namespace
