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
constexpr const char* kDefaultDeviceAnswerTimeout = "0";  // wait for ever
constexpr const char* kDefaultMqttServer = "127.0.0.1:1883";  // a broker on this host
constexpr const char* kDefaultTeaKey = "48#613bzWE52pQx?mr";
constexpr const char* kDefaultTeaDelta = "0x61C88647";
constexpr const char* kDefaultAesKey = "5702864139105723";
constexpr const char* kDefaultAesIv = "6071930518246390";
constexpr const char* kDefaultZipPassword = "quillmop";
constexpr const char* kDefaultMaxUnpackedMiB = "1024";
constexpr const char* kDefaultFreeReserveMiB = "64";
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
    {"mqtt", "MqttUser", "", g_uConfig.mqtt_user},
    {"mqtt", "MqttPassword", "", g_uConfig.mqtt_password},
    {"mqtt", "MqttCaFile", "", g_uConfig.mqtt_ca_file},
    {"mqtt", "MqttCertFile", "", g_uConfig.mqtt_cert_file},
    {"mqtt", "MqttKeyFile", "", g_uConfig.mqtt_key_file},
};

// One whole-number key of the file and the record field it fills.
struct number_setting {
  const char* section;
  const char* key;
  uint32_t fallback;
  uint32_t most;  // the largest value taken
  uint32_t* field;
};

constexpr uint32_t kDay = 24 * 60 * 60;

const number_setting kNumbers[] = {
    {"Http", "HeaderTimeout", 60, kDay, &g_uConfig.http_header_timeout},
    {"Http", "BodyTimeout", 60, kDay, &g_uConfig.http_body_timeout},
    {"Http", "KeepAliveTimeout", 75, kDay, &g_uConfig.http_keepalive_timeout},
    {"Http", "WebSocketQueueMiB", 16, 4096, &g_uConfig.websocket_queue_mib},
};

void read_number(const number_setting& setting, const char* path) {
  char text[32];
  ini_gets(setting.section, setting.key, "", text, sizeof text, path);
  *setting.field = setting.fallback;
  if (text[0] < '0' || text[0] > '9') return;  // empty, signed or not a number
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno == 0 && *end == '\0' && value >= 1 && value <= setting.most) {
    *setting.field = static_cast<uint32_t>(value);
  }
}

// A size setting in MiB: a whole number, or `fallback` when the text is not
// one (or does not fit 32 bits).
uint32_t read_mib(const char* path, const char* key, const char* fallback) {
  char text[32];
  ini_gets("Backup", key, fallback, text, sizeof text, path);
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' || value > UINT32_MAX) {
    return static_cast<uint32_t>(std::strtoul(fallback, nullptr, 10));
  }
  return static_cast<uint32_t>(value);
}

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

// Whole seconds from 0 to kMaxDeviceAnswerTimeout, written in decimal;
// anything else is -1.
int32_t parse_timeout(const char* text) {
  if (text[0] < '0' || text[0] > '9') return -1;
  long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
    if (value > kMaxDeviceAnswerTimeout) return -1;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int ini_init(const char* path) {
  read_text(kSerial, path);

  char debug[16];
  ini_gets("System", "MqttDebug", kDefaultMqttDebug, debug, sizeof debug, path);
  g_uConfig.mqtt_debug = debug[0] == '1' ? 1 : 0;

  char timeout[32];
  ini_gets("System", "DeviceAnswerTimeout", kDefaultDeviceAnswerTimeout, timeout, sizeof timeout,
           path);
  g_uConfig.device_answer_timeout = parse_timeout(timeout);

  for (const text_setting& setting : kBrokerAndSecrets) read_text(setting, path);
  for (const text_setting& setting : kConsoleCredential) read_text(setting, path);

  char listing[16];
  ini_gets("Web", "DirectoryListing", kDefaultDirectoryListing, listing, sizeof listing, path);
  g_uConfig.web_directory_listing = listing[0] == '1' ? 1 : 0;
  // An unusable delta stays 0 here; config_check_ciphers names it.
  g_uConfig.tea_delta = 0;
  parse_delta(g_uConfig.tea_delta_text, g_uConfig.tea_delta);
  g_uConfig.max_unpacked_mib = read_mib(path, "MaxUnpackedMiB", kDefaultMaxUnpackedMiB);
  g_uConfig.free_reserve_mib = read_mib(path, "FreeReserveMiB", kDefaultFreeReserveMiB);

  for (const number_setting& setting : kNumbers) read_number(setting, path);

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

const char* config_check_system(const config_record& config) {
  if (config.device_answer_timeout < 0) {
    return "quenlix.ini: [System] DeviceAnswerTimeout must be a whole number of seconds from 0 "
           "to 86400\n";
  }
  return nullptr;
}
