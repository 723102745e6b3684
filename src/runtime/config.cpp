#include "runtime/config.h"

#include <minIni.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

config_record g_uConfig{};
const char* mqtt_server_address = nullptr;

namespace {

// Defaults of the settings a deployment may change. They stand here alone:
// the cipher and archive code take their keys from g_uConfig, never from a
// literal of their own.
constexpr const char* kDefaultSerialNo = "2001000000000";
constexpr const char* kDefaultMqttDebug = "0";
constexpr const char* kDefaultMqttServer = "127.0.0.1:1883";  // a broker on this host
constexpr const char* kDefaultTeaKey = "48#613bzWE52pQx?mr";
constexpr const char* kDefaultTeaDelta = "0x61C88647";
constexpr const char* kDefaultAesKey = "5702864139105723";
constexpr const char* kDefaultAesIv = "6071930518246390";
constexpr const char* kDefaultZipPassword = "quillmop";
// Listings of ./web show every CID and backup name: off unless asked for.
constexpr const char* kDefaultDirectoryListing = "0";

constexpr std::size_t kTeaKeyBytes = 16;
constexpr std::size_t kAesTextLength = 16;

// One text key of the file and the record field it fills.
struct text_setting {
  const char* section;
  const char* key;
  const char* fallback;
  std::span<char> field;  // width counts the terminator
};

// The serial number, read before the debug flag.
const text_setting kSerial = {"System", "Serial_No", kDefaultSerialNo, g_uConfig.serial_no};

// The broker address and the secrets shared with the devices' firmware.
const text_setting kBrokerAndSecrets[] = {
    {"mqtt", "MqttServer", kDefaultMqttServer, g_uConfig.mqtt_server},
    {"Cipher", "TeaKey", kDefaultTeaKey, g_uConfig.tea_key},
    {"Cipher", "TeaDelta", kDefaultTeaDelta, g_uConfig.tea_delta_text},
    {"Cipher", "AesKey", kDefaultAesKey, g_uConfig.aes_key},
    {"Cipher", "AesIv", kDefaultAesIv, g_uConfig.aes_iv},
    {"Backup", "ZipPassword", kDefaultZipPassword, g_uConfig.zip_password},
};

// The operator credential; none by default.
const text_setting kConsoleCredential[] = {
    {"Console", "User", "", g_uConfig.console_user},
    {"Console", "Password", "", g_uConfig.console_password},
};

void read_text(const text_setting& setting, const char* path) {
  ini_read_field(path, setting.section, setting.key, setting.fallback, setting.field);
}

// A TEA delta written as 0x-hex or decimal; false unless the whole text is
// one unsigned number of at most 32 bits.
bool parse_delta(const char* text, uint32_t& delta) {
  if (text[0] < '0' || text[0] > '9') return false;  // no sign, no blank, not empty
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || value > UINT32_MAX) return false;
  delta = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int ini_init(const char* path) {
  read_text(kSerial, path);

  char debug[16];
  ini_gets("System", "MqttDebug", kDefaultMqttDebug, debug, sizeof debug, path);
  g_uConfig.mqtt_debug = debug[0] == '1' ? 1 : 0;

  for (const text_setting& setting : kBrokerAndSecrets) read_text(setting, path);
  for (const text_setting& setting : kConsoleCredential) read_text(setting, path);

  char listing[16];
  ini_gets("Web", "DirectoryListing", kDefaultDirectoryListing, listing, sizeof listing, path);
  g_uConfig.web_directory_listing = listing[0] == '1' ? 1 : 0;
  // An unusable delta stays 0 here; config_check_ciphers names it.
  g_uConfig.tea_delta = 0;
  parse_delta(g_uConfig.tea_delta_text, g_uConfig.tea_delta);

  mqtt_server_address = g_uConfig.mqtt_server;
  return 1;
}

// The value is read whole first (as far as the ini library reads a line), so
// the cut does not depend on how the library shortens texts.
void ini_read_field(const char* path, const char* section, const char* key, const char* fallback,
                    std::span<char> field) {
  if (field.empty()) return;
  char value[INI_BUFFERSIZE];
  ini_gets(section, key, fallback, value, sizeof value, path);
  const std::size_t length = std::min(std::strlen(value), field.size() - 1);
  std::memcpy(field.data(), value, length);
  field[length] = '\0';
}

const char* config_check_ciphers(const config_record& config) {
  uint32_t delta = 0;
  if (std::strlen(config.tea_key) < kTeaKeyBytes) {
    return "quenlix.ini: [Cipher] TeaKey must be at least 16 bytes long\n";
  }
  if (!parse_delta(config.tea_delta_text, delta)) {
    return "quenlix.ini: [Cipher] TeaDelta is not a 32-bit number\n";
  }
  if (std::strlen(config.aes_key) != kAesTextLength) {
    return "quenlix.ini: [Cipher] AesKey must be 16 characters\n";
  }
  if (std::strlen(config.aes_iv) != kAesTextLength) {
    return "quenlix.ini: [Cipher] AesIv must be 16 characters\n";
  }
  return nullptr;
}
