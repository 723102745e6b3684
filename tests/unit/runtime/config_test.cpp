/*
 * Checks how the settings file is read into the global g_uConfig and how the result is then
 * validated. Most tests write an ini text to a scratch directory, read it with ini_init and look
 * at the global record, which keeps its contents from one test to the next, so a read has to set
 * the fields afresh. Bad values are treated in two ways: an HTTP limit falls back to its default,
 * while an unusable cipher setting or device timeout is reported by a check function as a message,
 * with nullptr meaning that nothing is wrong.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "scratch_dir.h"

namespace {

using quenlix::test::scratch_dir;
using quenlix::test::write_text;

class ConfigTest : public ::testing::Test {
 protected:
  // Writes `text` as the settings file and reads it.
  void load(const std::string& text) {
    // Replaces the file, so a test may call load() repeatedly and each read sees just the latest
    // text.
    write_text(ini_path_, text);
    ASSERT_EQ(ini_init(ini_path_.c_str()), 1);
  }

  scratch_dir dir_;
  // Must stay below dir_: members are initialized in the order they are declared, and this one
  // uses dir_.
  std::string ini_path_ = dir_.file("quenlix.ini");
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
  // Leftovers of an earlier read must not survive.
  std::memset(&g_uConfig, 'x', sizeof g_uConfig);

  ASSERT_EQ(ini_init(ini_path_.c_str()), 1);

  EXPECT_STREQ(g_uConfig.serial_no, "2001000000000");
  EXPECT_EQ(g_uConfig.mqtt_debug, 0);
  EXPECT_STREQ(g_uConfig.mqtt_server, "127.0.0.1:1883");
  // Compares addresses, not texts: mqtt_server_address must point at the field itself, so that it
  // follows later reads.
  EXPECT_EQ(mqtt_server_address, g_uConfig.mqtt_server);
  EXPECT_STREQ(g_uConfig.interface_name, "eth0");
  EXPECT_STREQ(g_uConfig.pid_file, "/var/run/quenlix.pid");
  EXPECT_STREQ(g_uConfig.tea_key, "48#613bzWE52pQx?mr");
  EXPECT_STREQ(g_uConfig.tea_delta_text, "0x61C88647");
  EXPECT_EQ(g_uConfig.tea_delta, 0x61C88647u);
  EXPECT_STREQ(g_uConfig.aes_key, "5702864139105723");
  EXPECT_STREQ(g_uConfig.aes_iv, "6071930518246390");
  EXPECT_STREQ(g_uConfig.zip_password, "quillmop");
  EXPECT_EQ(config_check_ciphers(g_uConfig), nullptr);
  EXPECT_EQ(g_uConfig.http_header_timeout, 60u);
  EXPECT_EQ(g_uConfig.http_body_timeout, 60u);
  EXPECT_EQ(g_uConfig.http_keepalive_timeout, 75u);
  EXPECT_EQ(g_uConfig.websocket_queue_mib, 16u);
}

// A limit is a whole number in its range; anything else keeps the default
// rather than a limit of 0 (no wait at all) or a wrapped one.
TEST_F(ConfigTest, HttpLimitsTakeOnlyWholeNumbersInRange) {
  struct limit_case {
    std::string value;
    uint32_t header_timeout;
  };
  // 86400 is the last value accepted and 86401 already gives the default of 60. A unit, a blank
  // inside, a sign or a number too large for 64 bits also counts as no limit, rather than being
  // read up to the first odd character.
  const limit_case cases[] = {
      {"5", 5},   {"86400", 86400}, {"86401", 60}, {"0", 60}, {"-5", 60},
      {"5s", 60}, {"5 s", 60},      {"", 60},      {"99999999999999999999", 60},
  };
  for (const limit_case& c : cases) {
    load("[Http]\nHeaderTimeout=" + c.value + "\nWebSocketQueueMiB=2\n");
    EXPECT_EQ(g_uConfig.http_header_timeout, c.header_timeout) << "HeaderTimeout=" << c.value;
    // A refused HeaderTimeout must not affect the valid setting on the next line.
    EXPECT_EQ(g_uConfig.websocket_queue_mib, 2u);
  }
}

TEST_F(ConfigTest, ReadFieldCutsToTheFieldsWidthAndAlwaysTerminates) {
  write_text(ini_path_, "[S]\nK=0123456789\n");
  // The width includes the terminator: the 10 digits need 11 bytes, and a width of 10 keeps 9 of
  // them. Defaults are cut by the same rule, so "default" in 4 bytes becomes "def".
  const struct {
    std::size_t width;
    const char* key;
    const char* expected;
  } cases[] = {
      {11, "K", "0123456789"},  // fits with its terminator
      {10, "K", "012345678"},
      {1, "K", ""},
      {8, "Absent", "default"},
      {4, "Absent", "def"},
  };
  for (const auto& c : cases) {
    std::string field(c.width + 1, 'x');  // one byte past the field stays untouched
    // The span is one byte shorter than the string, which leaves the last 'x' as a guard against
    // writing past the field. A missing terminator would show as well, since the comparison would
    // run on into the remaining 'x' characters.
    ini_read_field(ini_path_.c_str(), "S", c.key, "default", std::span<char>(field.data(), c.width));
    EXPECT_STREQ(field.c_str(), c.expected) << c.width << " " << c.key;
    EXPECT_EQ(field.back(), 'x') << c.width << " " << c.key;
  }
}

TEST_F(ConfigTest, MqttDebugIsOneOnlyWhenValueStartsWithOne) {
  const struct {
    const char* value;
    // The first character decides, not the number: "1yes" turns debugging on, while "01" leaves it
    // off.
    uint16_t expected;
  } cases[] = {{"1", 1}, {"1yes", 1}, {"true", 0}, {"0", 0}, {"01", 0}, {"", 0}};

  for (const auto& c : cases) {
    load(std::string("[System]\nMqttDebug=") + c.value + "\n");
    EXPECT_EQ(g_uConfig.mqtt_debug, c.expected) << "MqttDebug=" << c.value;
  }
}

TEST_F(ConfigTest, ReadsBrokerSerialAndSecretsFromTheirSections) {
  // Every value differs from its default, so a key looked up in the wrong section would show up as
  // the default.
  load(
      "[System]\nSerial_No=2000100AABBCCDD\n"
      "[mqtt]\nMqttServer=broker.example.net:8883\n"
      "[Cipher]\nTeaKey=abcdefghijklmnopq\nTeaDelta=0x9E3779B9\n"
      "AesKey=ABCDEFGHIJKLMNOP\nAesIv=qrstuvwxyz012345\n"
      "[Backup]\nZipPassword=s3cret\n");

  EXPECT_STREQ(g_uConfig.serial_no, "2000100AABBCCDD");
  EXPECT_STREQ(g_uConfig.mqtt_server, "broker.example.net:8883");
  EXPECT_STREQ(mqtt_server_address, "broker.example.net:8883");
  EXPECT_STREQ(g_uConfig.tea_key, "abcdefghijklmnopq");
  // The delta is kept both as written and as a number; config_check_ciphers judges the text.
  EXPECT_STREQ(g_uConfig.tea_delta_text, "0x9E3779B9");
  EXPECT_EQ(g_uConfig.tea_delta, 0x9E3779B9u);
  EXPECT_STREQ(g_uConfig.aes_key, "ABCDEFGHIJKLMNOP");
  EXPECT_STREQ(g_uConfig.aes_iv, "qrstuvwxyz012345");
  EXPECT_STREQ(g_uConfig.zip_password, "s3cret");
}

TEST_F(ConfigTest, DecimalTeaDeltaIsParsed) {
  // 1640531527 is 0x61C88647 written in decimal.
  load("[Cipher]\nTeaDelta=1640531527\n");

  EXPECT_EQ(g_uConfig.tea_delta, 1640531527u);
}

TEST_F(ConfigTest, QuotedValueKeepsCommentCharacters) {
  // The quotes are part of the file but not of the value, and within them '#' and ';' are ordinary
  // characters.
  load("[Cipher]\nTeaKey=\"48#613bzWE52pQx;mr\"\n[Backup]\nZipPassword=ab#cd\n");

  EXPECT_STREQ(g_uConfig.tea_key, "48#613bzWE52pQx;mr");
  // Unquoted, the ini library takes '#' as the start of a comment.
  EXPECT_STREQ(g_uConfig.zip_password, "ab");
}

TEST_F(ConfigTest, DefaultPathIsQuenlixIniInWorkingDirectory) {
  write_text(ini_path_, "[mqtt]\nMqttServer=broker.example.net:1883\n");
  // Has to be a named object that lives past ini_init(), because the default path is resolved
  // against the working directory at the time of the call.
  quenlix::test::working_dir inside(dir_.path());

  ASSERT_EQ(ini_init(), 1);

  EXPECT_STREQ(g_uConfig.mqtt_server, "broker.example.net:1883");
}

TEST(ConfigCheckCiphersTest, NamesTheFirstUnusableSetting) {
  scratch_dir dir;
  ini_init(dir.file("absent.ini").c_str());
  // The cases work on copies of these defaults, so g_uConfig itself is not altered by them.
  const config_record defaults = g_uConfig;

  constexpr const char* kTeaKey = "quenlix.ini: [Cipher] TeaKey must be at least 16 bytes long\n";
  constexpr const char* kTeaDelta = "quenlix.ini: [Cipher] TeaDelta is not a 32-bit number\n";
  constexpr const char* kAesKey = "quenlix.ini: [Cipher] AesKey must be 16 characters\n";
  constexpr const char* kAesIv = "quenlix.ini: [Cipher] AesIv must be 16 characters\n";
  const struct {
    const char* label;
    void (*change)(config_record&);
    const char* expected;
  } cases[] = {
      {"defaults", [](config_record&) {}, nullptr},
      {"15-byte TEA key", [](config_record& c) { std::strcpy(c.tea_key, "0123456789abcde"); }, kTeaKey},
      {"16-byte TEA key", [](config_record& c) { std::strcpy(c.tea_key, "0123456789abcdef"); }, nullptr},
      {"empty TEA key", [](config_record& c) { std::strcpy(c.tea_key, ""); }, kTeaKey},
      {"delta 0x1G", [](config_record& c) { std::strcpy(c.tea_delta_text, "0x1G"); }, kTeaDelta},
      {"delta 2^32", [](config_record& c) { std::strcpy(c.tea_delta_text, "4294967296"); }, kTeaDelta},
      {"delta 2^32-1", [](config_record& c) { std::strcpy(c.tea_delta_text, "4294967295"); }, nullptr},
      {"negative delta", [](config_record& c) { std::strcpy(c.tea_delta_text, "-1"); }, kTeaDelta},
      {"empty delta", [](config_record& c) { std::strcpy(c.tea_delta_text, ""); }, kTeaDelta},
      {"15-char AES key", [](config_record& c) { std::strcpy(c.aes_key, "570286413910572"); }, kAesKey},
      {"17-char AES key", [](config_record& c) { std::strcpy(c.aes_key, "57028641391057231"); }, kAesKey},
      {"15-char AES IV", [](config_record& c) { std::strcpy(c.aes_iv, "607193051824639"); }, kAesIv},
      {"17-char AES IV", [](config_record& c) { std::strcpy(c.aes_iv, "60719305182463901"); }, kAesIv},
  };

  for (const auto& c : cases) {
    config_record config = defaults;
    c.change(config);
    EXPECT_STREQ(config_check_ciphers(config), c.expected) << c.label;
  }
}

TEST_F(ConfigTest, DeviceAnswerTimeoutIsWholeSecondsUpToADayOrRefused) {
  constexpr const char* kRefused =
      "quenlix.ini: [System] DeviceAnswerTimeout must be a whole number of seconds from 0 to "
      "86400\n";
  // An absent setting and an empty one differ: without the line the timeout is 0, but
  // "DeviceAnswerTimeout=" is refused. The record holds -1 for a refused value, so a mistyped
  // limit is reported and does not turn into an endless wait.
  const struct {
    const char* file;
    int32_t seconds;
  } cases[] = {
      {"", 0},  // absent: wait for ever
      {"[System]\nDeviceAnswerTimeout=0\n", 0},
      {"[System]\nDeviceAnswerTimeout=2\n", 2},
      {"[System]\nDeviceAnswerTimeout=86400\n", 86400},
      {"[System]\nDeviceAnswerTimeout=86401\n", -1},
      {"[System]\nDeviceAnswerTimeout=-1\n", -1},
      {"[System]\nDeviceAnswerTimeout=2s\n", -1},
      {"[System]\nDeviceAnswerTimeout=1.5\n", -1},
      {"[System]\nDeviceAnswerTimeout=\n", -1},
      {"[System]\nDeviceAnswerTimeout=99999999999999999999\n", -1},
  };
  for (const auto& c : cases) {
    load(c.file);
    EXPECT_EQ(g_uConfig.device_answer_timeout, c.seconds) << c.file;
    // 0 is a valid setting and passes the check; a negative value brings the message.
    EXPECT_STREQ(config_check_system(g_uConfig), c.seconds < 0 ? kRefused : nullptr) << c.file;
  }
}

}  // namespace
