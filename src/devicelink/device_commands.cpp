#include "devicelink/device_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "cipher/cipher.h"
#include "devicelink/mqtt_link.h"
#include "devicelink/device_answers.h"
#include "http/form_vars.h"
#include "http/rest_function.h"
#include "runtime/log_escape.h"
#include "runtime/config.h"
#include "runtime/text_form.h"
#include "runtime/logger.h"

namespace {

constexpr const char* kLogSource = "http_restful_server";

// Request fields are read into buffers of this size: at most 63 characters
// count, a longer value counts as missing.
constexpr std::size_t kFieldSize = 64;

// A client key no connection can have (its port is above 65535): nobody waits
// for the answer to a restore, so routing drops it.
constexpr std::string_view kRestoreClientKey = "127.0.0.1:123456";

// A command that one device carries out and answers later; the REST caller
// waits for that answer, parked under its client key.
struct device_command {
  std::string_view action;       // left for the parked request
  std::string_view command;      // "%s": the daemon's serial number, the client key
  std::string_view missing;      // written when "SerialNo" is missing
  std::string_view undecodable;  // written when "SerialNo" does not decode
  std::string_view link_down;    // written when the command cannot go out (with a timeout set)
};

constexpr device_command kReNewTutkUid{
    "reNewTutkUid",
    "{\"action\":\"renewuid\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\",\"restful\":\"1\"}}",
    "\"SerialNo content error\",\"action\":\"reNewTutkUid\"",
    "\"SerialNo decode fail\",\"action\":\"reNewTutkUid\"",
    "\"device link down\",\"action\":\"reNewTutkUid\""};
constexpr device_command kDeviceReboot{
    "DeviceReboot",
    "{\"action\":\"reboot\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\",\"restful\":\"1\"}}",
    "\"SerialNo content error\",\"action\":\"DeviceReboot\"",
    "\"SerialNo decode fail\",\"action\":\"DeviceReboot\"",
    "\"device link down\",\"action\":\"DeviceReboot\""};
constexpr device_command kDeviceALive{
    "DeviceALive",
    "{\"action\":\"Alive\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\",\"restful\":\"1\"}}",
    "\"SerialNo content error\",\"action\":\"DeviceALive\"",
    "\"SerialNo decode fail\",\"action\":\"DeviceALive\"",
    "\"device link down\",\"action\":\"DeviceALive\""};

constexpr std::string_view kRestoreCommand =
    "{\"action\":\"DBrestoreFile\",\"data\":{\"SerialNo\":\"%s\",\"file\":\"%s/%s\","
    "\"TimeStamp\":\"%s\"}}";
constexpr std::string_view kRestoreMissing =
    "\"Data content error\",\"action\":\"DeviceDBrestoreFile\"";
constexpr std::string_view kRestoreUndecodable =
    "\"SerialNo/CID/File decode fail\",\"action\":\"DeviceDBrestoreFile\"";
constexpr std::string_view kRestoreLinkDown =
    "\"device link down\",\"action\":\"DeviceDBrestoreFile\"";
constexpr std::string_view kRestoreDone =
    "\"Notification device Restore DB succeeded\",\"action\":\"DeviceDBrestoreFile\"";

// Reads the enciphered field `name`: false when it is missing, empty or
// longer than 63 characters; otherwise `plain` holds its plain text, or
// nullopt when it does not decode.
bool read_enciphered(std::string_view params, const char* name,
                     std::optional<std::string>& plain) {
  char buffer[kFieldSize];
  if (mg_get_http_var(params, name, buffer, sizeof buffer) <= 0) return false;
  std::string field(buffer);
  plain = tea_decode_field(field);
  return true;
}

// True when the command may go out: the link is usable and the device named.
bool may_publish(const std::string& device_serial) {
  return mqtt_link_usable() && !device_serial.empty();
}

int command_device(char* out, std::string_view params, const device_command& command) {
  const std::string client_key(out, strnlen(out, kRestBufferSize));
  std::optional<std::string> device_serial;
  if (!read_enciphered(params, "SerialNo", device_serial)) {
    rest_write(out, command.missing);
    return -1;
  }
  if (!device_serial) {
    rest_write(out, command.undecodable);
    return -1;
  }
  // The dispatcher parks the request after this returns, in the same turn of
  // the main loop. Routing looks a parked request up only on main, in a turn
  // posted after the device's answer has arrived, so even an answer that
  // comes back before the request is parked finds it.
  bool published = false;
  if (may_publish(*device_serial)) {
    const std::string text = fill_json_form(command.command, {g_uConfig.serial_no, client_key});
    published = mqtt_publish(*device_serial, text);
    if (published) {
      LOG_FROM(kLogSource, "MQTT [%s] ==> %s\n", log_escape(*device_serial).c_str(),
               log_escape(text).c_str());
    }
  }
  // With a timeout the caller is promised an answer: a command that could
  // not go out is answered now rather than after the wait. Without one the
  // request is parked whatever became of the command.
  if (g_uConfig.device_answer_timeout > 0 && !published && !device_serial->empty()) {
    rest_write(out, command.link_down);
    return -1;
  }
  rest_write(out, command.action);
  return 0;
}

}  // namespace

int reNewTutkUidFun(char* out, std::string_view params) {
  return command_device(out, params, kReNewTutkUid);
}

int DeviceRebootFun(char* out, std::string_view params) {
  return command_device(out, params, kDeviceReboot);
}

int DeviceALiveFun(char* out, std::string_view params) {
  return command_device(out, params, kDeviceALive);
}

int DeviceDBrestoreFileFun(char* out, std::string_view params) {
  std::optional<std::string> device_serial, cid, file;
  if (!read_enciphered(params, "SerialNo", device_serial) ||
      !read_enciphered(params, "CID", cid) || !read_enciphered(params, "File", file)) {
    rest_write(out, kRestoreMissing);
    return -1;
  }
  if (!device_serial || !cid || !file) {
    rest_write(out, kRestoreUndecodable);
    return -1;
  }
  bool published = false;
  if (may_publish(*device_serial)) {
    published = mqtt_publish(
        *device_serial,
        fill_json_form(kRestoreCommand, {g_uConfig.serial_no, *cid, *file, kRestoreClientKey}));
  }
  // Nobody waits for the restore's answer, but with a timeout set the caller
  // is not told it was sent when it could not be.
  if (g_uConfig.device_answer_timeout > 0 && !published && !device_serial->empty()) {
    rest_write(out, kRestoreLinkDown);
    return -1;
  }
  rest_write(out, kRestoreDone);
  return 0;
}

int mqttAliveStatFun(char* out, std::string_view) {
  // The heartbeat text is the reply's "data" value as it came.
  const alive_record alive = alive_snapshot();
  snprintf(out, kRestBufferSize,
           "%s,\"timestamp\":\"%s\",\"aliveCnt\":\"%d\",\"action\":\"mqttAliveStat\"",
           alive.alive_mess.c_str(), alive.alive_timestamp.c_str(), alive.mqtt_alive_cnt);
  return 0;
}
