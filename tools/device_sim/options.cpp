/*
 * Turns the command line into sim_options through a table: parse_options() looks each name up in
 * kOptions and runs that row's action, which checks the value and stores it in the shared
 * parse_state. Actions report trouble as text, and the first such text ends the parse. Position
 * matters for device options, because they write to the newest device, or to the defaults that
 * later devices are copied from. Values still empty after the last argument are derived from the
 * serial number. usage() describes the same options by hand, so a change to the table or to a
 * default has to be repeated there.
 */
#include "options.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "answers.h"

namespace quenlix::device_sim {
namespace {

constexpr long kLongestHeartbeatPeriod = 24 * 3600;  // seconds

// The command line read so far.
struct parse_state {
  sim_options options;
  device_settings defaults;  // what every further --serial starts from

  // The device that a device option applies to.
  device_settings& current() { return options.devices.empty() ? defaults : options.devices.back(); }
};

// Applies one option's value; returns what is wrong with it, or "".
using option_action = std::string (*)(parse_state& state, std::string_view value);

// A row with takes_value false has its action called with an empty value, which that action
// ignores.
struct option_row {
  std::string_view name;
  bool takes_value;
  option_action apply;
};

bool is_topic_name(std::string_view topic) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  constexpr std::string_view kWildcards("+#\0", 3);  // NUL ends a C string early
  return !topic.empty() && topic.find_first_of(kWildcards) == std::string_view::npos;
}

std::string set_text(std::string& field, std::string_view value) {
  // Empty text is refused because it already has a meaning: an empty log_path selects standard
  // output, and an empty mac, cid or token asks fill_defaults() for a derived one.
  if (value.empty()) return "needs a value";
  field = value;
  return {};
}

std::string set_broker(parse_state& state, std::string_view value) {
  // Searching from the right lets the host contain colons: "[::1]:1883" splits into "[::1]" and
  // "1883", and the brackets are then stripped.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return "wants HOST:PORT";
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // [::1]:1883
  }
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is not a digit, so the comparison with the end is
  // what rejects "1883x". An empty port or one too large for int comes back as an error, and 70000
  // parses but fails the range test. Nothing is stored until host and port have both passed.
  if (host.empty() || error != std::errc{} || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return "wants HOST:PORT with a port from 1 to 65535";
  }
  state.options.broker_host = host;
  state.options.broker_port = number;
  return {};
}

std::string add_device(parse_state& state, std::string_view serial) {
  if (!is_topic_name(serial)) return "wants a serial number usable as a topic (no '+' or '#')";
  // Serial numbers stay distinct because messages are routed by topic, and a second device with
  // the same one would never be found.
  for (const device_settings& known : state.options.devices) {
    if (known.serial == serial) return "names " + std::string(serial) + " twice";
  }
  // The defaults are copied here, once per device. With "--cid X --serial A --cid Y --serial B", A
  // ends up with Y and B with X, since after the first --serial current() no longer returns the
  // defaults.
  device_settings added = state.defaults;
  added.serial = serial;
  state.options.devices.push_back(std::move(added));
  return {};
}

std::string set_heartbeat_period(parse_state& state, std::string_view value) {
  long seconds = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // Zero is valid and turns heartbeats off; negative numbers, trailing characters such as "10s"
  // and anything above 86400 are refused.
  if (error != std::errc{} || end != value.data() + value.size() || seconds < 0 ||
      seconds > kLongestHeartbeatPeriod) {
    return "wants whole seconds from 0 (never) to " + std::to_string(kLongestHeartbeatPeriod);
  }
  state.current().heartbeat_every = std::chrono::seconds(seconds);
  return {};
}

// Device rows write through current(), so their place on the command line counts. The broker, log
// and heartbeat topic rows write to the options directly: they may stand anywhere, and the last
// one given wins.
constexpr option_row kOptions[] = {
    {"--broker", true, set_broker},
    {"--log", true,
     [](parse_state& s, std::string_view v) { return set_text(s.options.log_path, v); }},
    {"--heartbeat-topic", true,
     [](parse_state& s, std::string_view v) {
       // Both returns spell out std::string because a lambda's deduced return type must be the
       // same in every return statement.
       if (!is_topic_name(v)) return std::string("wants a topic name without '+' or '#'");
       s.options.heartbeat_topic = v;
       return std::string();
     }},
    {"--serial", true, add_device},
    {"--mac", true,
     [](parse_state& s, std::string_view v) { return set_text(s.current().mac, v); }},
    {"--cid", true,
     [](parse_state& s, std::string_view v) { return set_text(s.current().cid, v); }},
    {"--token", true,
     [](parse_state& s, std::string_view v) { return set_text(s.current().token, v); }},
    {"--heartbeat-every", true, set_heartbeat_period},
    {"--silent", false,
     [](parse_state& s, std::string_view) {
       s.current().silent = true;
       return std::string();
     }},
};

// Names must match exactly, with no abbreviations; null means the option is unknown.
const option_row* find_option(std::string_view name) {
  for (const option_row& row : kOptions) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// FNV-1a: a stable spread of the serial number's bytes for the derived defaults.
std::uint64_t fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  // The unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits, and
  // the multiplication is meant to wrap at 64 bits.
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3u;
  return hash;
}

// A locally administered unicast MAC and a 16-digit token, both derived from
// the serial number, so that every device differs and every run is the same.
void fill_defaults(device_settings& device) {
  // A hash of 0x0123456789abcdef gives the MAC 02:67:89:ab:cd:ef, from its low five bytes, and the
  // token 0123456789abcdef. Changing the hash changes the derived identity of every device that
  // relies on it.
  const std::uint64_t hash = fingerprint(device.serial);
  if (device.mac.empty()) {
    // Seventeen characters and the terminating NUL.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:%02x:%02x:%02x:%02x:%02x", unsigned(hash >> 32 & 0xff),
                  unsigned(hash >> 24 & 0xff), unsigned(hash >> 16 & 0xff),
                  unsigned(hash >> 8 & 0xff), unsigned(hash & 0xff));
    device.mac = mac;
  }
  if (device.cid.empty()) device.cid = "C" + device.serial;
  if (device.token.empty()) {
    char token[17];
    // Zero padding keeps the token at 16 digits when the hash has leading zeros.
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(hash));
    device.token = token;
  }
}

parsed_options failure(std::string why) { return {std::nullopt, false, std::move(why)}; }

}  // namespace

parsed_options parse_options(std::span<const std::string_view> args) {
  parse_state state;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> attached;  // the VALUE of --name=VALUE
    // Splits at the first '=', so a value may itself contain one: "--token=a=b" sets "a=b". The
    // value has to be taken before name is shortened, as both are cut from the same view.
    if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      attached = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Help ends the parse at once, so later mistakes go unreported, while an earlier one has
    // already returned its error.
    if (name == "-h" || name == "--help") return {std::nullopt, true, {}};
    const option_row* option = find_option(name);
    if (option == nullptr) return failure("unknown option " + std::string(args[i]));

    std::string_view value;
    if (option->takes_value) {
      if (attached) {
        value = *attached;
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, and advancing i keeps the loop
        // from reading it again as an option.
        value = args[++i];
      } else {
        return failure(std::string(name) + " needs a value");
      }
    } else if (attached) {
      return failure(std::string(name) + " takes no value");
    }
    if (std::string error = option->apply(state, value); !error.empty()) {
      // The action's text completes a sentence that starts with the option name, as in "--broker
      // wants HOST:PORT".
      return failure(std::string(name) + " " + error);
    }
  }
  if (state.options.devices.empty()) return failure("no device: give at least one --serial");
  // Runs after the loop because a device's own options follow its --serial; filling in earlier
  // would also put one device's derived values where an explicit one may still come.
  for (device_settings& device : state.options.devices) fill_defaults(device);
  return {std::move(state.options), false, {}};
}

std::string usage(std::string_view program) {
  const std::string name(program);
  return "Usage: " + name +
         " [--broker HOST:PORT] [--log FILE] [--heartbeat-topic TOPIC]\n"
         "       [DEVICE OPTION...] --serial SERIALNO [DEVICE OPTION...] [--serial SERIALNO ...]\n"
         "\n"
         "Plays field devices on an MQTT broker for the quenlix daemon. Each device listens\n"
         "on the topic equal to its serial number and answers the daemon's commands at once,\n"
         "as a device would. SIGINT or SIGTERM ends it.\n"
         "\n"
         "  --broker HOST:PORT   the broker (default 127.0.0.1:1883); the link is restored\n"
         "                       whenever the broker goes away and comes back\n"
         "  --log FILE           append the event lines to FILE instead of standard output\n"
         "  --heartbeat-topic T  where heartbeats go (default 2000100000000, the fleet topic\n"
         "                       the daemon listens on besides its own serial number)\n"
         "  --serial SERIALNO    one more device\n"
         "  -h, --help           this text\n"
         "\n"
         "Device options apply to the device of the --serial before them; before the first\n"
         "--serial they set what every device starts from:\n"
         "  --mac MAC            its MAC (default: a locally administered address derived\n"
         "                       from the serial number)\n"
         "  --cid CID            its customer id (default: C followed by the serial number)\n"
         "  --token TOKEN        the token it issues on GetToken and expects on the later\n"
         "                       box-opening steps (default: 16 hex digits derived from the\n"
         "                       serial number)\n"
         "  --heartbeat-every S  publish a heartbeat on the heartbeat topic once connected\n"
         "                       and then every S seconds (default 0: never; the daemon\n"
         "                       takes any heartbeat as its link status):\n"
         "                       {\"action\":\"heartbeat\",\"data\":{\"SerialNo\":SERIALNO}}\n"
         "  --silent             receive and log commands but never answer them (its\n"
         "                       heartbeats still go)\n"
         "\n"
         "A command {\"action\":A,\"data\":{\"SerialNo\":DAEMON,\"TimeStamp\":KEY,...}} is\n"
         "answered on the topic DAEMON with\n"
         "{\"action\":ANSWER,\"data\":{MEMBERS,\"TimeStamp\":KEY}}, and \"restful\" is copied\n"
         "as well when the command has it:\n" +
         describe_answers() +
         "SerialNo, CID and MAC are the device's own. GetToken starts box opening at\n"
         "processstep 0; each later step answers with the step it reaches. A step command\n"
         "whose \"Token\" is not the device's is answered with the text \"Token error\" and the\n"
         "step the box is at (255 before any GetToken, which the daemon ignores).\n"
         "A command without \"SerialNo\" or \"TimeStamp\" (the console's renewuid has none), an\n"
         "unknown action, and a payload that is not such an object are not answered.\n"
         "\n"
         "Event lines, one per event (control bytes in payloads are shown as \\xNN):\n"
         "  connected HOST:PORT        disconnected HOST:PORT REASON    subscribed TOPIC\n"
         "  recv TOPIC PAYLOAD         send TOPIC PAYLOAD\n"
         "  ignored TOPIC REASON       unsent TOPIC REASON\n";
}

}  // namespace quenlix::device_sim
