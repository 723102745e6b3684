#include "answers.h"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>

namespace quenlix::device_sim {
namespace {

namespace json = boost::json;

struct answer_row;

// Builds the members of an answer's "data" apart from the routing members
// ("TimeStamp", "restful") that every answer copies from its command.
using content_builder = json::object (*)(device& dev, const answer_row& row,
                                         const json::object& command_data);

// One command a device understands and the answer it gives.
struct answer_row {
  std::string_view command;  // the command's "action", matched exactly
  std::string_view answer;   // the answer's "action"
  std::string_view text;     // the answer's "text" ("" for none)
  int step;                  // the box step this command reaches (-1: not a box-opening command)
  std::string_view members;  // the answer's members besides "processstep" and "text", for --help
  content_builder content;
};

// What a box answers to a step command that carries a token it did not issue.
constexpr std::string_view kTokenRefused = "Token error";

const json::string* string_member(const json::object& object, std::string_view name) {
  const json::value* member = object.if_contains(name);
  return member ? member->if_string() : nullptr;
}

// A result in words: the operator's page shows it, the REST caller gets it.
json::object notice(device&, const answer_row& row, const json::object&) {
  return {{"text", row.text}};
}

// Who the device is. The daemon sends the answer to getSystem on to the
// console as the database-restore list of this CID and serial number.
json::object system_info(device& dev, const answer_row&, const json::object&) {
  return {{"CID", dev.settings.cid}, {"SerialNo", dev.settings.serial}, {"MAC", dev.settings.mac}};
}

// The first step of box opening: the box names itself and hands out the
// token that every later step must carry.
json::object token_grant(device& dev, const answer_row& row, const json::object&) {
  dev.box_step = row.step;
  return {{"Token", dev.settings.token},
          {"SerialNo", dev.settings.serial},
          {"processstep", std::to_string(row.step)},
          {"text", row.text}};
}

// A later step of box opening. The box carries it out only for the token it
// issued; otherwise it stays at its step and says why. Either way it names
// itself, which keeps the daemon's exchange alive.
json::object box_step(device& dev, const answer_row& row, const json::object& command_data) {
  const json::string* token = string_member(command_data, "Token");
  const bool accepted = token != nullptr && *token == dev.settings.token;
  if (accepted) dev.box_step = row.step;
  return {{"SerialNo", dev.settings.serial},
          {"processstep", std::to_string(dev.box_step)},
          {"text", accepted ? row.text : kTokenRefused}};
}

// The commands of the daemon (from its REST API, with "restful":"1", and from
// its console) and the answers of a device that carries each out at once.
// The box-opening texts are the ones the console's box-opening page waits for,
// spelling included.
constexpr answer_row kAnswers[] = {
    {"reboot", "showoutput", "Reboot OK", -1, "", notice},
    {"Alive", "showoutput", "Alive OK", -1, "", notice},
    {"renewuid", "showoutput", "UID ReNew OK", -1, "", notice},
    {"DBrestoreFile", "showoutput", "Restore DB OK", -1, "", notice},
    {"NotifyCloudCms", "showoutput", "Notify check cloudcms OK", -1, "", notice},
    {"NotifySyncDB", "showoutput", "Notify Synchronous DB OK", -1, "", notice},
    {"getSystem", "getSystem", "", -1, "CID, SerialNo, MAC", system_info},
    {"getconfig", "getconfig", "", -1, "CID, SerialNo, MAC", system_info},
    {"GetToken", "GetToken", "Get Token succeed", 0, "Token, SerialNo", token_grant},
    {"openbox", "openbox", "Device Open Box succeed", 1, "SerialNo", box_step},
    {"reportdeviceinfo", "reportdeviceinfo", "Device reportbasedata succeed", 2, "SerialNo",
     box_step},
    {"getdeviceinfo", "getdeviceinfo", "Get Device Infomation succeed", 3, "SerialNo", box_step},
    {"getcalllist", "getcalllist", "Get Call List succeed", 4, "SerialNo", box_step},
};

const answer_row* find_row(std::string_view command) {
  for (const answer_row& row : kAnswers) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

reaction ignored(std::string why) { return {std::nullopt, std::move(why)}; }

std::string padded(std::string_view text, std::size_t width) {
  std::string result(text);
  result.resize(std::max(width, text.size() + 1), ' ');
  return result;
}

}  // namespace

reaction react(device& dev, std::string_view payload) {
  boost::system::error_code error;
  json::value parsed = json::parse(payload, error);
  if (error) return ignored("not JSON: " + error.message());
  const json::object* root = parsed.if_object();
  if (root == nullptr) return ignored("not a JSON object");
  const json::string* action = string_member(*root, "action");
  if (action == nullptr) return ignored("no \"action\" text");
  const json::value* data_member = root->if_contains("data");
  const json::object* data = data_member ? data_member->if_object() : nullptr;
  if (data == nullptr) return ignored("no \"data\" object");

  const answer_row* row = find_row(*action);
  if (row == nullptr) return ignored("unknown action \"" + std::string(*action) + "\"");
  // The daemon names the topic to answer on in "SerialNo", and finds the
  // waiting caller by "TimeStamp": without either, nobody would get an answer.
  const json::string* reply_topic = string_member(*data, "SerialNo");
  if (reply_topic == nullptr || reply_topic->empty()) {
    return ignored("no \"SerialNo\" to answer to");
  }
  const json::string* client_key = string_member(*data, "TimeStamp");
  if (client_key == nullptr) return ignored("no \"TimeStamp\" to answer with");

  json::object content = row->content(dev, *row, *data);
  content["TimeStamp"] = *client_key;
  if (const json::value* restful = data->if_contains("restful")) content["restful"] = *restful;
  const json::object answer{{"action", row->answer}, {"data", std::move(content)}};
  return {message{std::string(*reply_topic), json::serialize(answer)}, {}};
}

std::string heartbeat_payload(const device_settings& settings) {
  const json::object beat{{"action", "heartbeat"},
                          {"data", json::object{{"SerialNo", settings.serial}}}};
  return json::serialize(beat);
}

std::string describe_answers() {
  std::string lines;
  for (const answer_row& row : kAnswers) {
    std::string members(row.members);
    auto add = [&members](const std::string& member) {
      members += (members.empty() ? "" : ", ") + member;
    };
    if (row.step >= 0) add("processstep \"" + std::to_string(row.step) + "\"");
    if (!row.text.empty()) add("text \"" + std::string(row.text) + "\"");
    lines += "  " + padded(row.command, 17) + "-> " + padded(row.answer, 17) + members + '\n';
  }
  return lines;
}

}  // namespace quenlix::device_sim
