#include "runtime/config.h"

#include <minIni.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>
#include <strings.h>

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
constexpr const char* kDefaultInterface = "eth0";
constexpr const char* kDefaultPidFile = "/var/run/quenlix.pid";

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

// Where the daemon runs: the interface of its serial number, its pid file.
const text_setting kService[] = {
    {"System", "Interface", kDefaultInterface, g_uConfig.interface_name},
    {"System", "PidFile", kDefaultPidFile, g_uConfig.pid_file},
};

// The flag's key, read as a number rather than a text.
constexpr known_setting kMqttDebug = {"System", "MqttDebug"};

constexpr std::string_view kTcpScheme = "tcp://";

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
  ini_gets(kMqttDebug.section, kMqttDebug.key, kDefaultMqttDebug, debug, sizeof debug, path);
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
  for (const text_setting& setting : kService) read_text(setting, path);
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

const char* broker_address_problem(const char* text, char* host_out, std::size_t host_size,
                                   int* port_out) {
  std::string_view rest = text;
  if (rest.starts_with(kTcpScheme)) rest.remove_prefix(kTcpScheme.size());
  std::string_view host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return "it is not host:port";
    }
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return "it names no port (host:port)";
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return "it names no host (host:port)";
  if (host.find('/') != std::string_view::npos) return "it is not host:port";
  if (port.empty()) return "it names no port (host:port)";
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9' || value > 65535) return "its port is not a number from 1 to 65535";
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return "its port is not a number from 1 to 65535";
  if (host_out != nullptr) {
    if (host.size() >= host_size) return "its host name is too long";
    std::memcpy(host_out, host.data(), host.size());
    host_out[host.size()] = '\0';
  }
  if (port_out != nullptr) *port_out = value;
  return nullptr;
}

namespace {

// Every key ini_init reads, from its tables.
const std::vector<known_setting>& read_keys() {
  static const std::vector<known_setting> keys = [] {
    std::vector<known_setting> all = {{kSerial.section, kSerial.key},
                                      kMqttDebug,
                                      {"System", "DeviceAnswerTimeout"},
                                      {"Web", "DirectoryListing"},
                                      {"Backup", "MaxUnpackedMiB"},
                                      {"Backup", "FreeReserveMiB"}};
    for (const text_setting& setting : kBrokerAndSecrets)
      all.push_back({setting.section, setting.key});
    for (const text_setting& setting : kConsoleCredential)
      all.push_back({setting.section, setting.key});
    for (const text_setting& setting : kService) all.push_back({setting.section, setting.key});
    for (const number_setting& setting : kNumbers) all.push_back({setting.section, setting.key});
    return all;
  }();
  return keys;
}

// Section and key names are matched as the ini library matches them:
// without regard to case.
bool same_name(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool is_known(std::span<const known_setting> table, const char* section, const char* key) {
  for (const known_setting& setting : table) {
    if (same_name(setting.section, section) && same_name(setting.key, key)) return true;
  }
  return false;
}

bool is_known_section(std::span<const known_setting> table, const char* section) {
  for (const known_setting& setting : table) {
    if (same_name(setting.section, section)) return true;
  }
  return false;
}

// The value of `key` in `section` of `path`, or nullopt-like `present`
// false when the key is not there.
std::string read_value(const char* path, const char* section, const char* key, bool& present) {
  constexpr const char* kAbsent =
      "\x01"
      "absent";  // no settings file holds this
  char value[INI_BUFFERSIZE];
  ini_gets(section, key, kAbsent, value, sizeof value, path);
  present = std::strcmp(value, kAbsent) != 0;
  return present ? std::string(value) : std::string();
}

}  // namespace

std::vector<std::string> config_check_file(const char* path, std::span<const known_setting> known) {
  std::vector<std::string> problems;
  const auto add = [&](std::string text) { problems.push_back("quenlix.ini: " + std::move(text)); };
  const auto known_key = [&](const char* section, const char* key) {
    return is_known(read_keys(), section, key) || is_known(known, section, key);
  };

  // Walks the file's sections and keys as the ini library sees them. The
  // counts are bounded: a file of more entries than this is no settings file.
  constexpr int kMaxEntries = 4096;
  char section[INI_BUFFERSIZE];
  for (int s = 0; s < kMaxEntries && ini_getsection(s, section, sizeof section, path) > 0; ++s) {
    if (!is_known_section(read_keys(), section) && !is_known_section(known, section)) {
      add("unknown section [" + std::string(section) + "]");
      continue;
    }
    char key[INI_BUFFERSIZE];
    for (int k = 0; k < kMaxEntries && ini_getkey(section, k, key, sizeof key, path) > 0; ++k) {
      if (!known_key(section, key)) {
        add("unknown key " + std::string(key) + " in [" + section + "]");
      }
    }
  }

  bool present = false;
  const std::string broker = read_value(path, "mqtt", "MqttServer", present);
  if (present) {
    if (const char* why = broker_address_problem(broker.c_str())) {
      add("[mqtt] MqttServer \"" + broker + "\" is no broker address: " + why);
    }
  }
  const std::string password = read_value(path, "Backup", "ZipPassword", present);
  if (present && password.empty()) {
    add("[Backup] ZipPassword is empty: no backup archive could be opened");
  }
  const std::string debug = read_value(path, kMqttDebug.section, kMqttDebug.key, present);
  if (present && debug != "0" && debug != "1") {
    add("[System] MqttDebug \"" + debug + "\" is neither 0 nor 1 (read as " +
        (debug.starts_with('1') ? "1" : "0") + ")");
  }
  for (const number_setting& setting : kNumbers) {
    const std::string value = read_value(path, setting.section, setting.key, present);
    uint32_t read = 0;
    const number_setting probe{setting.section, setting.key, 0, setting.most, &read};
    read_number(probe, path);
    if (present && read == 0) {
      add("[" + std::string(setting.section) + "] " + setting.key + " \"" + value +
          "\" is not a whole number from 1 to " + std::to_string(setting.most) + " (read as " +
          std::to_string(setting.fallback) + ")");
    }
  }
  for (const text_setting& setting : kService) {
    const std::string value = read_value(path, setting.section, setting.key, present);
    if (present && value.empty()) {
      add("[" + std::string(setting.section) + "] " + setting.key + " is empty");
    } else if (present && value.size() >= setting.field.size()) {
      add("[" + std::string(setting.section) + "] " + setting.key + " is longer than " +
          std::to_string(setting.field.size() - 1) + " characters");
    }
  }

  // The cipher settings as start-up reads them, one at a time beside the
  // other three's defaults (which are usable), so that each faulty one is
  // named.
  const text_setting ciphers[] = {
      {"Cipher", "TeaKey", kDefaultTeaKey, {}},
      {"Cipher", "TeaDelta", kDefaultTeaDelta, {}},
      {"Cipher", "AesKey", kDefaultAesKey, {}},
      {"Cipher", "AesIv", kDefaultAesIv, {}},
  };
  for (const text_setting& only : ciphers) {
    config_record record{};
    const std::span<char> fields[] = {record.tea_key, record.tea_delta_text, record.aes_key,
                                      record.aes_iv};
    for (std::size_t i = 0; i < std::size(ciphers); ++i) {
      const text_setting& setting = ciphers[i];
      if (&setting == &only) {
        ini_read_field(path, setting.section, setting.key, setting.fallback, fields[i]);
      } else {
        std::snprintf(fields[i].data(), fields[i].size(), "%s", setting.fallback);
      }
    }
    if (const char* problem = config_check_ciphers(record)) {
      std::string text = problem;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      problems.push_back(std::move(text));
    }
  }
  return problems;
}
