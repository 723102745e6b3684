#include "console/websocket_actions.h"

#include <algorithm>
#include <array>
#include <optional>

#include <boost/json.hpp>

#include "certs/pem_update.h"
#include "console/answer_waits.h"
#include "console/console_log.h"
#include "console/device_link.h"
#include "runtime/log_escape.h"
#include "runtime/text_form.h"
#include "runtime/redact.h"
#include "devicelink/openbox.h"
#include "registry/uid_provisioning.h"
#include "runtime/config.h"

namespace {

namespace json = boost::json;

// Console pages send this every 5 seconds; it is answered with silence and
// not logged.
constexpr std::string_view kHeartbeat = "\"action\":\"heartbeat\"";

// The reply to a frame that names no action. The pages show it as the
// certificate page's failure, which is what they have always shown.
constexpr std::string_view kNoAction =
    "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update fail!\"}";

// A member as the pages' JSON scanner has always read it: a string is its
// text, any other value (an object, a number) its JSON text; a missing or
// null member is absent.
std::optional<std::string> member_text(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const json::string* text = value->if_string()) return std::string(text->data(), text->size());
  return json::serialize(*value);
}

// Where a row finds a member: next to "action", or inside "data".
enum class place { frame, data };

struct member {
  place where = place::data;
  std::string_view name{};  // empty: no member
};

// What a command text is filled with, in the order of its "%s".
enum class value_of {
  none,
  daemon_serial,  // the daemon's serial number: the topic devices answer on
  client_key,     // the page's key, carried as "TimeStamp" for the answer's way back
  system_token,   // the token of the box-opening exchange
  member_0,       // the row's members, in the order read
  member_1,
  member_2,
};

// The topic a command goes to.
enum class topic_of {
  member_0,    // the serial number the frame names
  box_serial,  // the box of the running box-opening exchange
};

struct device_command {
  std::string_view text{};  // the command's form, one "%s" per value
  std::array<value_of, 6> values{};
  topic_of topic = topic_of::member_0;
};

// One frame being run.
struct action_call {
  const json::object& frame;
  const json::object* data;  // the members of "data", when it holds an object
  const std::string& client_key;
  std::string& reply;
  std::array<std::string, 3> members{};  // the row's members, in order
};

struct action_row;
// A row's work; returns the dispatcher's result (0 or 1) when the row has no
// fixed reply.
using action_fn = int (*)(const action_row&, action_call&);

struct action_row {
  std::string_view action{};
  std::array<member, 3> reads{};  // required members, up to the first without a name
  int when_missing = 0;           // result when one is missing: 1 sends the (empty) reply
  std::string_view log_line{};    // written once the members are there; "%s": the first
  action_fn run = nullptr;
  device_command command{};  // for rows that publish
  std::string_view reply{};  // appended after the work; empty: none
};

std::string_view value(const action_call& call, const openbox_state& box, value_of which) {
  switch (which) {
    case value_of::daemon_serial:
      return g_uConfig.serial_no;
    case value_of::client_key:
      return call.client_key;
    case value_of::system_token:
      return box.system_token;
    case value_of::member_0:
      return call.members[0];
    case value_of::member_1:
      return call.members[1];
    case value_of::member_2:
      return call.members[2];
    case value_of::none:
      break;
  }
  return {};
}

// Sends the row's command to its device. Without a usable link or topic the
// command is skipped without a word and the row's notice still goes back,
// unless the command waits for an answer and DeviceAnswerTimeout is set:
// then a link that is down is said at once (1, with the notice in `reply`),
// and a command that went out is watched for its answer.
int publish_command(const action_row& row, action_call& call) {
  const device_command& command = row.command;
  // One copy of the exchange, so that the token and the box always match.
  const bool needs_box = command.topic == topic_of::box_serial ||
                         std::ranges::find(command.values, value_of::system_token) !=
                             command.values.end();
  const openbox_state box = needs_box ? openbox_snapshot() : openbox_state{};
  std::array<std::string_view, 6> values;
  std::size_t count = 0;
  for (value_of which : command.values) {
    if (which == value_of::none) break;
    values[count++] = value(call, box, which);
  }
  const std::string_view topic =
      command.topic == topic_of::box_serial ? std::string_view(box.cur_serialno) : call.members[0];
  const bool awaits_answer =
      std::ranges::find(command.values, value_of::client_key) != command.values.end();
  bool published = false;
  if (console_link().usable() && device_topic_usable(topic)) {
    published = console_link().publish(
        topic, fill_json_form(command.text, std::span(values.data(), count)));
  }
  if (!awaits_answer || g_uConfig.device_answer_timeout <= 0) return 0;
  if (published) {
    console_waits().expect(call.client_key);
  } else if (device_topic_usable(topic)) {
    call.reply += kDeviceLinkDownNotice;
    return 1;
  }
  return 0;
}

int exchange_uids(const action_row&, action_call& call) {
  switch_uid(call.members[0], call.members[1], call.reply);
  return call.reply.empty() ? 0 : 1;
}

int end_exchange(const action_row&, action_call&) {
  openbox_stop();
  return 0;
}

// The actions after the ten certificate sets, compared in order, exactly;
// the first equal row runs.
std::span<const action_row> action_table() {
  using enum place;
  using enum value_of;
  static constexpr action_row kActions[] = {
      {.action = "switchuid", .reads = {{{data, "id1"}, {data, "id2"}}}, .run = exchange_uids},
      {.action = "renewuid",
       .reads = {{{data, "id"}, {data, "mac"}}},
       .when_missing = 1,
       .run = publish_command,
       .command = {"{\"action\":\"renewuid\",\"data\":{\"SerialNo\":\"%s\"}}", {daemon_serial}},
       .reply = "{\"action\":\"showoutput\",\"text\":\"UID ReNew OK\"}"},
      {.action = "getSystem",
       .reads = {{{data, "id"}, {data, "mac"}}},
       .when_missing = 1,
       .run = publish_command,
       .command = {"{\"action\":\"getSystem\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}",
                   {daemon_serial, client_key}},
       .reply = "{\"action\":\"showoutput\",\"text\":\"Start get DBbackup List\"}"},
      {.action = "DBrestoreFile",
       .reads = {{{frame, "SerialNo"}, {data, "file"}}},
       .log_line = "====>> DBrestoreFile, SerialNo:%s\n",
       .run = publish_command,
       .command = {"{\"action\":\"DBrestoreFile\",\"data\":{\"SerialNo\":\"%s\",\"file\":\"%s\","
                   "\"TimeStamp\":\"%s\"}}",
                   {daemon_serial, member_1, client_key}}},
      {.action = "NotifyCloudCms",
       .reads = {{{frame, "SerialNo"}}},
       .log_line = "====>> NotifyCloudCms, SerialNo:%s\n",
       .run = publish_command,
       .command =
           {"{\"action\":\"NotifyCloudCms\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}",
            {daemon_serial, client_key}}},
      {.action = "NotifySyncDB",
       .reads = {{{frame, "SerialNo"}}},
       .log_line = "====>> NotifySyncDB, SerialNo:%s\n",
       .run = publish_command,
       .command =
           {"{\"action\":\"NotifySyncDB\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}",
            {daemon_serial, client_key}}},
      {.action = "reboot",
       .reads = {{{frame, "SerialNo"}}},
       .log_line = "====>> reboot, SerialNo:%s\n",
       .run = publish_command,
       .command = {"{\"action\":\"reboot\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}",
                   {daemon_serial, client_key}}},
      {.action = "gettoken",
       .reads = {{{data, "SerialNo"}}},
       .log_line = "====>> gettoken, SerialNo:%s\n",
       .run = publish_command,
       .command = {"{\"action\":\"GetToken\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}",
                   {daemon_serial, client_key}}},
      {.action = "stoplinkdevice",
       .log_line = "====>> stoplinkdevice\n",
       .run = end_exchange,
       .reply = "{\"ProcessStep\":\"255\",\"Token\":\" \",\"SerialNo\":\"\"}"},
      {.action = "openbox",
       .reads = {{{data, "Account"}, {data, "Password"}, {data, "MSubtype"}}},
       .log_line = "====>> openbox\n",
       .run = publish_command,
       .command = {"{\"action\":\"openbox\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\","
                   "\"Account\":\"%s\",\"Password\":\"%s\",\"MSubtype\":\"%s\",\"Token\":\"%s\"}}",
                   {daemon_serial, client_key, member_0, member_1, member_2, system_token},
                   topic_of::box_serial}},
      {.action = "reportdeviceinfo",
       .log_line = "====>> reportdeviceinfo\n",
       .run = publish_command,
       .command =
           {"{\"action\":\"reportdeviceinfo\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\","
            "\"Token\":\"%s\"}}",
            {daemon_serial, client_key, system_token},
            topic_of::box_serial}},
      {.action = "getdeviceinfo",
       .log_line = "====>> getdeviceinfo\n",
       .run = publish_command,
       .command =
           {"{\"action\":\"getdeviceinfo\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\","
            "\"Token\":\"%s\"}}",
            {daemon_serial, client_key, system_token},
            topic_of::box_serial}},
      {.action = "getcalllist",
       .log_line = "====>> getcalllist\n",
       .run = publish_command,
       .command = {"{\"action\":\"getcalllist\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\","
                   "\"Token\":\"%s\"}}",
                   {daemon_serial, client_key, system_token},
                   topic_of::box_serial}},
  };
  return kActions;
}

// Reads the row's members; a row missing one does nothing more.
int run_row(const action_row& row, action_call& call) {
  for (std::size_t i = 0; i < row.reads.size() && !row.reads[i].name.empty(); ++i) {
    const member& wanted = row.reads[i];
    const json::object* from = wanted.where == place::frame ? &call.frame : call.data;
    std::optional<std::string> text =
        from == nullptr ? std::nullopt : member_text(*from, wanted.name);
    if (!text) return row.when_missing;
    call.members[i] = std::move(*text);
  }
  if (!row.log_line.empty()) {
    const std::string_view first = call.members[0];
    const std::string shown = log_escape(first);
    const std::string_view shown_first = shown;
    LOG_FROM(kConsoleLogSource, "%s",
             fill_text_form(row.log_line, std::span(&shown_first, 1)).c_str());
  }
  const int result = row.run(row, call);
  // A run that answered for itself (a link that is down) replaces the notice.
  if (row.reply.empty() || result == 1) return result;
  call.reply += row.reply;
  return 1;
}

}  // namespace

int run_console_action(std::string_view payload, std::string& reply, const std::string& client_key) {
  if (payload.empty()) return -1;
  if (payload.find(kHeartbeat) != std::string_view::npos) return 0;
  const std::string shown = log_escape(redact_secrets(payload));
  LOG_FROM(kConsoleLogSource, "read websocket data: %s\n", shown.c_str());

  boost::system::error_code error;
  const json::value parsed = json::parse(payload, error);
  const json::object* frame = error ? nullptr : parsed.if_object();
  const std::optional<std::string> action =
      frame == nullptr ? std::nullopt : member_text(*frame, "action");
  if (!action) {
    reply += kNoAction;
    return 1;
  }

  // "data" is normally an object; a page that sent it as a string holding
  // JSON is read the same way.
  const std::optional<std::string> data_text = member_text(*frame, "data");
  const json::object* data = nullptr;
  json::value data_holder;
  if (const json::value* value = frame->if_contains("data")) {
    if (value->is_object()) {
      data = &value->get_object();
    } else if (value->is_string() && data_text) {
      data_holder = json::parse(*data_text, error);
      if (!error) data = data_holder.if_object();
    }
  }
  // The line is no JSON text: its values are masked and escaped one by one.
  const std::string shown_action = log_escape(*action);
  const std::string shown_data = data_text ? log_escape(redact_secrets(*data_text)) : std::string();
  const std::array<std::string_view, 2> line_values = {shown_action, shown_data};
  LOG_FROM(kConsoleLogSource, "%s",
           fill_text_form("===>  action : %s, data : %s\n", line_values).c_str());

  // The certificate sets head the table: their actions are the sets' own.
  if (const pem_set* set = find_pem_set(*action)) {
    update_pem_action(*set, reply);
    return 1;
  }
  for (const action_row& row : action_table()) {
    if (row.action != *action) continue;
    action_call call{.frame = *frame, .data = data, .client_key = client_key, .reply = reply};
    return run_row(row, call);
  }
  return 0;
}
