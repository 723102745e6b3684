#include "devicelink/device_answers.h"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
// Boost.JSON's definitions are compiled into the device link here, once, for
// every module of the daemon that parses JSON.
#include <boost/json.hpp>

#include "devicelink/openbox.h"
#include "runtime/log_escape.h"
#include "runtime/config.h"
#include "runtime/guard.h"
#include "runtime/json_text.h"
#include "runtime/logger.h"
#include "runtime/main_loop.h"
#include "runtime/metrics.h"
#include "runtime/redact.h"

namespace {

namespace json = boost::json;

// Routing files its lines under this source name.
constexpr const char* kLogSource = "restful_client";

// Any message holding this text is a heartbeat, wherever it stands.
constexpr std::string_view kHeartbeatMark = "\"action\":\"heartbeat\"";

// No device message is larger than this; a bigger one is dropped unread.
constexpr std::size_t kPayloadLimit = 1024 * 1024;
// A text handed on to a console page or a parked request fits in 1 MiB with
// its terminator; a longer one is dropped rather than cut, since a cut text
// is no JSON.
constexpr std::size_t kTextLimit = 1024 * 1024 - 1;

// The alive record keeps at most this much of a heartbeat: its start.
constexpr std::size_t kAliveMessLimit = 127;
constexpr int kAliveCount = 5;
constexpr const char* kAliveStart = "\"\"";  // an empty JSON string

// The alive record: written and read on main only.
alive_record alive{kAliveStart, "", 0};
// When the last heartbeat came; empty before the first.
std::optional<std::chrono::steady_clock::time_point> s_last_heartbeat;

// Where answers are delivered; set once at start-up.
device_answer_sink s_sink;

void record_heartbeat(std::string_view payload) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  alive.alive_mess = payload.substr(0, kAliveMessLimit);
  alive.alive_timestamp = stamp;
  alive.mqtt_alive_cnt = kAliveCount;
  s_last_heartbeat = std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------
// Reading the members of a device message the way the devices expect: a
// string member gives its decoded text, any other value its JSON text as it
// stands in the message, and a null or missing member gives nothing.

// Device texts are taken as bytes: invalid UTF-8 is passed on, not refused.
json::parse_options device_text_options() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  return options;
}

std::size_t skip_string(std::string_view text, std::size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

std::size_t skip_blanks(std::string_view text, std::size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// The end of the value that starts at `pos` of a valid JSON text.
std::size_t skip_value(std::string_view text, std::size_t pos) {
  if (text[pos] == '"') return skip_string(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = skip_string(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return pos + 1;
      ++pos;
    }
    return pos;
  }
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
         text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r') {
    ++pos;
  }
  return pos;
}

// The JSON text of the last member `key` of the object `text`, which has
// been parsed as valid JSON already.
std::string_view raw_member(std::string_view text, std::string_view key) {
  std::string_view found;
  std::size_t pos = skip_blanks(text, 0) + 1;  // past '{'
  for (;;) {
    pos = skip_blanks(text, pos);
    if (pos >= text.size() || text[pos] != '"') return found;
    const std::size_t key_end = skip_string(text, pos);
    const std::string_view quoted = text.substr(pos, key_end - pos);
    bool same = false;
    if (quoted.find('\\') == std::string_view::npos) {
      same = quoted.substr(1, quoted.size() - 2) == key;
    } else {
      boost::system::error_code error;
      const json::value name = json::parse(quoted, error, {}, device_text_options());
      same = !error && name.is_string() && name.get_string() == key;
    }
    pos = skip_blanks(text, key_end) + 1;  // past ':'
    pos = skip_blanks(text, pos);
    const std::size_t value_end = skip_value(text, pos);
    if (same) found = text.substr(pos, value_end - pos);
    pos = skip_blanks(text, value_end) + 1;  // past ',' or '}'
  }
}

// The members of one JSON object text.
class json_members {
 public:
  // Nothing unless `text` is one JSON object.
  static std::optional<json_members> parse(std::string_view text) {
    boost::system::error_code error;
    json::value value = json::parse(text, error, {}, device_text_options());
    if (error || !value.is_object()) return std::nullopt;
    return json_members(text, std::move(value.get_object()));
  }

  std::optional<std::string> text_of(std::string_view key) const {
    const json::value* member = object_.if_contains(key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    if (const json::string* text = member->if_string()) return std::string(*text);
    return std::string(raw_member(text_, key));
  }

 private:
  json_members(std::string_view text, json::object object)
      : text_(text), object_(std::move(object)) {}

  std::string_view text_;  // the text parsed, for members that are not strings
  json::object object_;
};

// ---------------------------------------------------------------------------
// Where device answers go. Routing runs on main, so the sink looks the client
// key up in the same turn, and a client that has gone is simply not found.
// A parked request is looked up only after the turn in which its REST
// function published the command and the dispatcher parked it: even an
// answer that arrives before the park completes finds it.

void deliver_to_console(const std::string& client_key, std::string_view text) {
  // A page's browser closes a WebSocket on a text frame that is not UTF-8;
  // the device's own JSON in the text is relayed as it came otherwise.
  if (!s_sink.to_console || !s_sink.to_console(client_key, valid_utf8(text))) {
    metric_count(metric::kMessagesDropped, "to=\"console\"");
    return;
  }
  metric_count(metric::kMessagesRelayed, "to=\"console\"");
  LOG_FROM(kLogSource, "Websocket Send : %s\n", log_escape(redact_secrets(text)).c_str());
}

void deliver_to_parked_request(const std::string& client_key, std::string_view result) {
  const bool taken = s_sink.to_parked_request && s_sink.to_parked_request(client_key, result);
  metric_count(taken ? metric::kMessagesRelayed : metric::kMessagesDropped, "to=\"rest\"");
}

// ---------------------------------------------------------------------------
// The answers the daemon routes, in the order their actions are compared.

enum class state_change { none, token_answer, step_answer };

// What fills a "%s" of a row's text: a member of "data", escaped for the
// quotes it stands in, or (kDataText, the empty name) the "data" text itself,
// which is JSON already.
constexpr std::string_view kDataText = {};

struct route_row {
  std::string_view action;                  // compared exactly, case-sensitively
  std::array<std::string_view, 4> required; // members of "data", up to the first empty one
  state_change change;
  std::string_view text;                    // for the console page; "%s" are filled in order
  std::array<std::string_view, 2> fills;    // the fill of each "%s" of `text`, in order
  bool showoutput;  // "restful" starting with '1' sends "text" to the parked
                    // request instead; either way "===>" is logged
};

constexpr std::string_view kShowoutputData = "{\"action\":\"showoutput\",\"data\":%s}";

constexpr route_row kRoutes[] = {
    {"getSystem", {"CID", "SerialNo", "MAC", "TimeStamp"}, state_change::none,
     "{\"action\":\"getDBRestoreList\",\"SerialNo\":\"%s\",\"data\":{\"CID\":\"%s\"}}",
     {"SerialNo", "CID"}, false},
    {"getconfig", {"TimeStamp"}, state_change::none, "%s", {kDataText}, false},
    {"GetToken", {"Token", "TimeStamp", "processstep"}, state_change::token_answer,
     "{\"action\":\"GetToken\",\"data\":%s}", {kDataText}, false},
    {"openbox", {"TimeStamp", "processstep"}, state_change::step_answer, kShowoutputData,
     {kDataText}, false},
    {"reportdeviceinfo", {"TimeStamp", "processstep"}, state_change::step_answer,
     kShowoutputData, {kDataText}, false},
    {"getdeviceinfo", {"TimeStamp", "processstep"}, state_change::step_answer, kShowoutputData,
     {kDataText}, false},
    {"getcalllist", {"TimeStamp", "processstep"}, state_change::step_answer, kShowoutputData,
     {kDataText}, false},
    {"showoutput", {"text", "TimeStamp"}, state_change::none,
     "{\"action\":\"showoutput\",\"data\":{\"text\":\"%s\"}}", {"text"}, true},
};

const route_row* find_route(std::string_view action) {
  for (const route_row& row : kRoutes) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

std::string build_text(const route_row& row, const json_members& data, std::string_view data_text) {
  std::string text;
  std::size_t from = 0;
  for (std::string_view fill : row.fills) {
    const std::size_t slot = row.text.find("%s", from);
    if (slot == std::string_view::npos) break;
    text.append(row.text.substr(from, slot - from));
    if (fill == kDataText) {
      text.append(data_text);
    } else {
      json_escape_append(text, data.text_of(fill).value_or(""));
    }
    from = slot + 2;
  }
  text.append(row.text.substr(from));
  return text;
}

void apply_state_change(state_change change, const json_members& data) {
  if (change == state_change::none) return;
  const std::optional<std::string> serial_no = data.text_of("SerialNo");
  std::optional<std::string_view> serial_view;
  if (serial_no) serial_view = *serial_no;
  const std::string processstep = data.text_of("processstep").value_or("");
  if (change == state_change::token_answer) {
    const std::string token = data.text_of("Token").value_or("");
    if (!token.empty()) openbox_token_answer(token, serial_view, processstep);
  } else {
    openbox_step_answer(serial_view, processstep);
  }
}

void route_message(std::string_view payload) {
  const std::optional<json_members> message = json_members::parse(payload);
  if (!message) return;
  const std::optional<std::string> action = message->text_of("action");
  const std::optional<std::string> data_text = message->text_of("data");
  if (!action || !data_text) return;

  const route_row* row = find_route(*action);
  if (row == nullptr) return;
  const std::optional<json_members> data = json_members::parse(*data_text);
  if (!data) return;
  for (std::string_view member : row->required) {
    if (member.empty()) break;
    if (!data->text_of(member)) return;
  }

  apply_state_change(row->change, *data);
  std::string client_key = *data->text_of("TimeStamp");

  if (row->showoutput) {
    const std::optional<std::string> restful = data->text_of("restful");
    if (restful && restful->starts_with('1')) {
      deliver_to_parked_request(client_key, *data->text_of("text"));
      return;
    }
  }
  std::string text = build_text(*row, *data, *data_text);
  if (text.size() > kTextLimit) return;
  if (row->showoutput) LOG_FROM(kLogSource, "===> %s\n", log_escape(redact_secrets(text)).c_str());
  deliver_to_console(client_key, text);
}

}  // namespace

void set_device_answer_sink(device_answer_sink sink) { s_sink = std::move(sink); }

void on_device_message(std::string_view topic, std::string_view payload) {
  if (payload.size() > kPayloadLimit) return;
  run_or_exit([&] {
    boost::asio::post(main_io(), [topic = std::string(topic), payload = std::string(payload)] {
      route_device_message(topic, payload);
    });
  });
}

void route_device_message(std::string_view topic, std::string_view payload) {
  run_or_exit([&] {
    if (payload.size() > kPayloadLimit) return;
    if (payload.find(kHeartbeatMark) != std::string_view::npos) {
      record_heartbeat(payload);
      return;
    }
    if (g_uConfig.mqtt_debug) {
      const std::string shown = log_escape(redact_secrets(payload));
      const std::string shown_topic = log_escape(topic);
      LOG_FROM(kLogSource, "Got mqtt incoming message %s: %s\n", shown_topic.c_str(),
               shown.c_str());
    }
    route_message(payload);
  });
}

alive_record alive_snapshot() { return alive; }

std::optional<double> heartbeat_age_seconds() {
  if (!s_last_heartbeat) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - *s_last_heartbeat)
      .count();
}

void alive_reset_for_test() {
  alive = alive_record{kAliveStart, "", 0};
  s_last_heartbeat.reset();
}
