// The daemon's settings, read once at start-up from "./quenlix.ini" into
// g_uConfig. Every other module reads its settings from the record, never
// from the file. The certificate fingerprints of the same file belong to the
// certificate store (certs/fingerprints.h), which reads them with
// ini_read_field. The record is filled on the main thread before any other
// thread starts and only read afterwards.
#pragma once

#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

// Every text field is NUL-terminated; its width counts the terminator, so a
// longer value in the file is cut to width - 1 characters.
struct config_record {
  char serial_no[16];    // derived from the MAC at start-up; the file's value is replaced
  char mqtt_server[128]; // [mqtt] MqttServer, "host:port"
  uint16_t mqtt_debug;   // [System] MqttDebug: 1 when the value starts with '1'
  // [System] DeviceAnswerTimeout: seconds a device command waits for its
  // device's answer; 0 waits for ever, -1 when the file's value is unusable.
  int32_t device_answer_timeout;

  // Deployment secrets that must match the devices' firmware.
  char tea_key[128];       // [Cipher] TeaKey; its first 16 bytes are the key
  uint32_t tea_delta;      // [Cipher] TeaDelta, parsed from tea_delta_text
  char tea_delta_text[32]; // [Cipher] TeaDelta as written, e.g. "0x61C88647"
  char aes_key[128];       // [Cipher] AesKey, 16 characters
  char aes_iv[128];        // [Cipher] AesIv, 16 characters
  char zip_password[128];  // [Backup] ZipPassword, the backup archives' password
  // [Http] limits of the connection layer; a value that is not a whole
  // number from 1 to its maximum gives the default.
  uint32_t http_header_timeout;     // HeaderTimeout, seconds (60)
  uint32_t http_body_timeout;       // BodyTimeout, seconds (60)
  uint32_t http_keepalive_timeout;  // KeepAliveTimeout, seconds (75)
  uint32_t websocket_queue_mib;     // WebSocketQueueMiB: MiB a console client may leave unread (16)

  // Bounds of a backup's unpack.
  uint32_t max_unpacked_mib;  // [Backup] MaxUnpackedMiB: the entries' total inflated size
  uint32_t free_reserve_mib;  // [Backup] FreeReserveMiB: free space an unpack leaves

  // What the broker may ask of the daemon; empty texts ask for nothing.
  char mqtt_user[128];       // [mqtt] MqttUser: sent in CONNECT when not empty
  char mqtt_password[128];   // [mqtt] MqttPassword: sent with the user
  char mqtt_ca_file[256];    // [mqtt] MqttCaFile: TLS to the broker, trusting this CA
  char mqtt_cert_file[256];  // [mqtt] MqttCertFile: the daemon's TLS certificate, optional
  char mqtt_key_file[256];   // [mqtt] MqttKeyFile: its private key

  // Who may use the console and the administrative REST functions. Both
  // empty (the default): everyone, as before operators had a credential.
  char console_user[64];       // [Console] User
  char console_password[256];  // [Console] Password: a salted hash, never the password

  uint16_t web_directory_listing;  // [Web] DirectoryListing: 1 when the value starts with '1'

  // Where the daemon runs.
  char interface_name[16];  // [System] Interface, whose MAC gives the serial number
  char pid_file[256];       // [System] PidFile, locked for the life of the process
};

extern config_record g_uConfig;

// Points at g_uConfig.mqtt_server once ini_init has run.
extern const char* mqtt_server_address;

// The settings file every module's keys live in.
inline constexpr const char* kConfigFile = "./quenlix.ini";

// Fills g_uConfig from `path` (kConfigFile in the daemon); a missing file or
// key gives that key's default. Always returns 1.
int ini_init(const char* path = kConfigFile);

// Reads `key` of `section` of `path` into `field`, or `fallback` when the
// file or the key is missing. The text is always terminated: a longer value
// is cut to the field's width less one.
void ini_read_field(const char* path, const char* section, const char* key, const char* fallback,
                    std::span<char> field);

// One key of the settings file that the daemon reads.
struct known_setting {
  const char* section;
  const char* key;
};

// Why `text` is no broker address "host:port" ("tcp://host:port" and
// "[v6-address]:port" are taken too; the port 1..65535), or nullptr when it
// is one. The host and port of a usable address are stored in `host` and
// `port` when given.
const char* broker_address_problem(const char* text, char* host = nullptr,
                                   std::size_t host_size = 0, int* port = nullptr);

// Every problem of the settings file `path` that the daemon can name without
// running: sections and keys it does not read (`known` lists the keys other
// modules read besides ini_init's), a broker address that is not host:port, an
// empty ZipPassword, a MqttDebug other than 0 or 1, an empty Interface or
// PidFile, and the cipher settings that stop start-up. Each text begins
// with "quenlix.ini: "; none when the file is missing (every key then takes
// its default).
std::vector<std::string> config_check_file(const char* path, std::span<const known_setting> known);

// Checks the cipher settings the devices depend on. Returns nullptr when they
// are usable, otherwise a message naming the faulty setting.
const char* config_check_ciphers(const config_record& config);

// Checks the settings of [System] (DeviceAnswerTimeout). Returns nullptr when
// they are usable, otherwise a message naming the faulty setting.
const char* config_check_system(const config_record& config);

// The longest DeviceAnswerTimeout: a day.
inline constexpr int32_t kMaxDeviceAnswerTimeout = 86400;
