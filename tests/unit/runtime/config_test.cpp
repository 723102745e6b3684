#include "runtime/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "scratch_dir.h"

namespace {

using quenlix::test::scratch_dir;
using quenlix::test::write_text;

class ConfigTest : public ::testing::Test {
 protected:
  // Writes `text` as the settings file and reads it.
  void load(const std::string& text) {
    write_text(ini_path_, text);
    ASSERT_EQ(ini_init(ini_path_.c_str()), 1);
  }

  scratch_dir dir_;
  std::string ini_path_ = dir_.file("quenlix.ini");
};

// A checksum field and the key it is read from.
struct checksum_key {
  char (config_record::*field)[34];
  const char* section;
  const char* key;
};

const checksum_key kChecksumKeys[] = {
    {&config_record::pem_md5, "System", "PemMd5"},
    {&config_record::notifi_pem_md5, "System", "NotifiPemMd5"},
    {&config_record::tirsa_kelmo_key_md5, "TirsaKelmo", "KeyPemMd5"},
    {&config_record::tirsa_kelmo_service_md5, "TirsaKelmo", "SevicePemMd5"},
    {&config_record::tirsa_vantorel_key_md5, "TirsaVantorel", "KeyPemMd5"},
    {&config_record::tirsa_vantorel_service_md5, "TirsaVantorel", "SevicePemMd5"},
    {&config_record::tirsa_kelmo_key_nt_md5, "TirsaKelmo", "KeyNtPemMd5"},
    {&config_record::tirsa_kelmo_service_nt_md5, "TirsaKelmo", "SeviceNtPemMd5"},
    {&config_record::tirsa_vantorel_key_nt_md5, "TirsaVantorel", "KeyNtPemMd5"},
    {&config_record::tirsa_vantorel_service_nt_md5, "TirsaVantorel", "SeviceNtPemMd5"},
    {&config_record::mosli_kelmo_key_md5, "MosliKelmo", "KeyPemMd5"},
    {&config_record::mosli_kelmo_service_md5, "MosliKelmo", "SevicePemMd5"},
    {&config_record::mosli_vantorel_key_md5, "MosliVantorel", "KeyPemMd5"},
    {&config_record::mosli_vantorel_service_md5, "MosliVantorel", "SevicePemMd5"},
    {&config_record::mosli_kelmo_key_nt_md5, "MosliKelmo", "KeyNtPemMd5"},
    {&config_record::mosli_kelmo_service_nt_md5, "MosliKelmo", "SeviceNtPemMd5"},
    {&config_record::mosli_vantorel_key_nt_md5, "MosliVantorel", "KeyNtPemMd5"},
    {&config_record::mosli_vantorel_service_nt_md5, "MosliVantorel", "SeviceNtPemMd5"},
};

TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
  // Leftovers of an earlier read must not survive.
  std::memset(&g_uConfig, 'x', sizeof g_uConfig);

  ASSERT_EQ(ini_init(ini_path_.c_str()), 1);

  for (const checksum_key& entry : kChecksumKeys) {
    EXPECT_STREQ(g_uConfig.*entry.field, "") << entry.section << " " << entry.key;
  }
  EXPECT_STREQ(g_uConfig.serial_no, "2001000000000");
  EXPECT_EQ(g_uConfig.mqtt_debug, 0);
  EXPECT_STREQ(g_uConfig.mqtt_server, "127.0.0.1:1883");
  EXPECT_EQ(mqtt_server_address, g_uConfig.mqtt_server);
  EXPECT_STREQ(g_uConfig.tea_key, "48#613bzWE52pQx?mr");
  EXPECT_STREQ(g_uConfig.tea_delta_text, "0x61C88647");
  EXPECT_EQ(g_uConfig.tea_delta, 0x61C88647u);
  EXPECT_STREQ(g_uConfig.aes_key, "5702864139105723");
  EXPECT_STREQ(g_uConfig.aes_iv, "6071930518246390");
  EXPECT_STREQ(g_uConfig.zip_password, "quillmop");
  EXPECT_EQ(config_check_ciphers(g_uConfig), nullptr);
}

TEST_F(ConfigTest, EveryChecksumKeyFillsItsOwnField) {
  // Each key's value names its section and key; the ini library reads the
  // first section of a name only, so the keys are grouped by section.
  std::map<std::string, std::string> sections;
  for (const checksum_key& entry : kChecksumKeys) {
    sections[entry.section] += std::string(entry.key) + "=" + entry.section + "." + entry.key + "\n";
  }
  std::string text;
  for (const auto& [section, lines] : sections) text += "[" + section + "]\n" + lines;
  load(text);

  for (const checksum_key& entry : kChecksumKeys) {
    EXPECT_EQ(std::string(g_uConfig.*entry.field), std::string(entry.section) + "." + entry.key);
  }
}

TEST_F(ConfigTest, ServiceSpelledCorrectlyIsNotTheKey) {
  load("[TirsaKelmo]\nServicePemMd5=0123456789abcdef0123456789abcdef\n");

  EXPECT_STREQ(g_uConfig.tirsa_kelmo_service_md5, "");
}

TEST_F(ConfigTest, ChecksumLongerThanFieldIsCutTo33Characters) {
  const std::string forty = "0123456789abcdef0123456789abcdef01234567";
  load("[MosliVantorel]\nSeviceNtPemMd5=" + forty + "\n");

  EXPECT_EQ(std::string(g_uConfig.mosli_vantorel_service_nt_md5), forty.substr(0, 33));
}

TEST_F(ConfigTest, MqttDebugIsOneOnlyWhenValueStartsWithOne) {
  const struct {
    const char* value;
    uint16_t expected;
  } cases[] = {{"1", 1}, {"1yes", 1}, {"true", 0}, {"0", 0}, {"01", 0}, {"", 0}};

  for (const auto& c : cases) {
    load(std::string("[System]\nMqttDebug=") + c.value + "\n");
    EXPECT_EQ(g_uConfig.mqtt_debug, c.expected) << "MqttDebug=" << c.value;
  }
}

TEST_F(ConfigTest, ReadsBrokerSerialAndSecretsFromTheirSections) {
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
  EXPECT_STREQ(g_uConfig.tea_delta_text, "0x9E3779B9");
  EXPECT_EQ(g_uConfig.tea_delta, 0x9E3779B9u);
  EXPECT_STREQ(g_uConfig.aes_key, "ABCDEFGHIJKLMNOP");
  EXPECT_STREQ(g_uConfig.aes_iv, "qrstuvwxyz012345");
  EXPECT_STREQ(g_uConfig.zip_password, "s3cret");
}

TEST_F(ConfigTest, DecimalTeaDeltaIsParsed) {
  load("[Cipher]\nTeaDelta=1640531527\n");

  EXPECT_EQ(g_uConfig.tea_delta, 1640531527u);
}

TEST_F(ConfigTest, QuotedValueKeepsCommentCharacters) {
  load("[Cipher]\nTeaKey=\"48#613bzWE52pQx;mr\"\n[Backup]\nZipPassword=ab#cd\n");

  EXPECT_STREQ(g_uConfig.tea_key, "48#613bzWE52pQx;mr");
  // Unquoted, the ini library takes '#' as the start of a comment.
  EXPECT_STREQ(g_uConfig.zip_password, "ab");
}

TEST_F(ConfigTest, DefaultPathIsQuenlixIniInWorkingDirectory) {
  write_text(ini_path_, "[System]\nPemMd5=0123456789abcdef0123456789abcdef\n");
  quenlix::test::working_dir inside(dir_.path());

  ASSERT_EQ(ini_init(), 1);

  EXPECT_STREQ(g_uConfig.pem_md5, "0123456789abcdef0123456789abcdef");
}

TEST(ConfigCheckCiphersTest, NamesTheFirstUnusableSetting) {
  scratch_dir dir;
  ini_init(dir.file("absent.ini").c_str());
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

}  // namespace
