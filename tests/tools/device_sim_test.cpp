// The device simulator on a real broker in a private namespace. The test
// stands in for the daemon: it publishes the daemon's commands, exactly as the
// daemon words them, on a device's topic and reads the answers on its own.
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "broker_client.h"
#include "daemon_harness.h"

namespace quenlix::test {
namespace {

namespace json = boost::json;

const std::string kDaemon = "8800000000001";    // the daemon's serial number: its topic
const std::string kDevice = "7700000000001";    // the device the simulator plays
const std::string kFleetTopic = "2000100000000";  // where heartbeats go by default
const std::string kClientKey = "127.0.0.1:5555";  // the caller a command is for

// The device's settings in most tests.
const std::vector<std::string> kDeviceArgs = {
    "--serial", kDevice, "--mac", "00:aa:bb:cc:dd:ee", "--cid", "C42", "--token", "tok123"};

// A daemon command: {"action":ACTION,"data":{"SerialNo":DAEMON,MEMBERS,"TimeStamp":KEY}},
// where `members` is either empty or ends with a comma.
std::string command(std::string_view action, std::string_view members = "",
                    std::string_view key = kClientKey) {
  return R"({"action":")" + std::string(action) + R"(","data":{"SerialNo":")" + kDaemon + "\"," +
         std::string(members) + R"("TimeStamp":")" + std::string(key) + "\"}}";
}

// The same with "restful":"1" after the key, as the daemon's REST functions send it.
std::string rest_command(std::string_view action, std::string_view key = kClientKey) {
  return R"({"action":")" + std::string(action) + R"(","data":{"SerialNo":")" + kDaemon +
         R"(","TimeStamp":")" + std::string(key) + R"(","restful":"1"}})";
}

std::optional<json::object> parse_object(std::string_view payload) {
  boost::system::error_code error;
  json::value value = json::parse(payload, error);
  if (error || !value.is_object()) return std::nullopt;
  return value.as_object();
}

// The "TimeStamp" of an answer's data, or "".
std::string answer_key(const received_message& message) {
  auto answer = parse_object(message.payload);
  if (!answer) return {};
  const json::value* data = answer->if_contains("data");
  if (!data || !data->is_object()) return {};
  const json::value* key = data->as_object().if_contains("TimeStamp");
  return key && key->is_string() ? std::string(key->as_string()) : std::string();
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class DeviceSim : public testing::Test {
 protected:
  void SetUp() override {
    harness_options options;
    options.mac = std::nullopt;  // no eth0: the simulator needs none
    options.broker = !own_broker();
    harness_.emplace(options);
    if (own_broker()) {
      ASSERT_TRUE(start_broker());
    }
    daemon_.emplace(std::vector<std::string>{kDaemon, kFleetTopic});
    ASSERT_TRUE(daemon_->wait_subscribed());
  }

  // Every simulator must end cleanly on SIGTERM, with nothing on stderr: no
  // error and no sanitizer report.
  void TearDown() override {
    if (sim_.pid() < 0) return;
    sim_.stop();
    EXPECT_EQ(sim_.wait_exit(0ms), 0) << read_text(stderr_path());
    EXPECT_EQ(read_text(stderr_path()), "");
  }

  // True in suites that stop and start the broker themselves.
  virtual bool own_broker() const { return false; }

  // Starts the simulator with `args` and waits until every --serial of them
  // is subscribed, unless `wait` is false.
  bool start_sim(std::vector<std::string> args, bool wait = true) {
    args.insert(args.begin(), QUENLIX_DEVICE_SIM_PATH);
    sim_ = child_process(args, scratch_.path(), stdout_path(), stderr_path());
    if (!wait) return true;
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] != "--serial") continue;
      if (!wait_for_output("subscribed " + args[i + 1] + "\n")) {
        ADD_FAILURE() << "the simulator did not subscribe " << args[i + 1] << "\nstdout:\n"
                      << sim_output() << "\nstderr:\n"
                      << read_text(stderr_path());
        return false;
      }
    }
    return true;
  }

  std::filesystem::path stdout_path() const { return scratch_.path() / "sim.stdout"; }
  std::filesystem::path stderr_path() const { return scratch_.path() / "sim.stderr"; }
  std::string sim_output() const { return read_text(stdout_path()); }
  bool wait_for_output(std::string_view text, std::size_t times = 1) {
    return wait_until([&] { return count_of(sim_output(), text) >= times; });
  }

  // Publishes `payload` to `topic` and returns the answer carrying `key`.
  std::optional<received_message> ask(const std::string& topic, const std::string& payload,
                                      const std::string& key = kClientKey) {
    EXPECT_TRUE(daemon_->publish(topic, payload));
    return daemon_->wait_for(
        [&](const received_message& m) { return m.topic == kDaemon && answer_key(m) == key; });
  }

  // The answers on the daemon's topic so far.
  std::vector<received_message> answers() const {
    std::vector<received_message> found;
    for (auto& message : daemon_->messages()) {
      if (message.topic == kDaemon) found.push_back(message);
    }
    return found;
  }

  bool start_broker() {
    write_text(scratch_.path() / "mosquitto.conf",
               "listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n");
    broker_ = child_process({"/usr/sbin/mosquitto", "-c", scratch_.file("mosquitto.conf")},
                            scratch_.path(), scratch_.path() / "mosquitto.stdout",
                            scratch_.path() / "mosquitto.stderr");
    return wait_until([] { return port_answers(1883); });
  }

  std::optional<daemon_harness> harness_;  // the private /run and, usually, the broker
  scratch_dir scratch_;                    // the simulator's output and our broker's files
  child_process broker_;                   // the broker of suites that own it
  std::optional<broker_client> daemon_;    // the stand-in daemon
  child_process sim_;
};

// One command as the daemon sends it and the answer a device gives.
struct command_case {
  const char* name;
  std::string command;  // published on the device's topic
  std::string answer;   // the whole answer expected on the daemon's topic
};

const command_case kCommandCases[] = {
    {"RestRebootIsReportedDone", rest_command("reboot"),
     R"({"action":"showoutput","data":{"text":"Reboot OK",)"
     R"("TimeStamp":"127.0.0.1:5555","restful":"1"}})"},
    {"RestAliveIsConfirmed", rest_command("Alive"),
     R"({"action":"showoutput","data":{"text":"Alive OK",)"
     R"("TimeStamp":"127.0.0.1:5555","restful":"1"}})"},
    {"RestRenewUidIsConfirmed", rest_command("renewuid"),
     R"({"action":"showoutput","data":{"text":"UID ReNew OK",)"
     R"("TimeStamp":"127.0.0.1:5555","restful":"1"}})"},
    {"ConsoleRebootAnswersWithoutRestful", command("reboot"),
     R"({"action":"showoutput","data":{"text":"Reboot OK","TimeStamp":"127.0.0.1:5555"}})"},
    {"RestoreFromABackupIsConfirmed", command("DBrestoreFile", R"("file":"C42/localcms_1.zip",)"),
     R"({"action":"showoutput","data":{"text":"Restore DB OK","TimeStamp":"127.0.0.1:5555"}})"},
    {"CloudCmsNoticeIsConfirmed", command("NotifyCloudCms"),
     R"({"action":"showoutput","data":{"text":"Notify check cloudcms OK",)"
     R"("TimeStamp":"127.0.0.1:5555"}})"},
    {"SyncDbNoticeIsConfirmed", command("NotifySyncDB"),
     R"({"action":"showoutput","data":{"text":"Notify Synchronous DB OK",)"
     R"("TimeStamp":"127.0.0.1:5555"}})"},
    {"GetSystemNamesTheDevice", command("getSystem"),
     R"({"action":"getSystem","data":{"CID":"C42","SerialNo":"7700000000001",)"
     R"("MAC":"00:aa:bb:cc:dd:ee","TimeStamp":"127.0.0.1:5555"}})"},
    {"GetConfigNamesTheDevice", command("getconfig"),
     R"({"action":"getconfig","data":{"CID":"C42","SerialNo":"7700000000001",)"
     R"("MAC":"00:aa:bb:cc:dd:ee","TimeStamp":"127.0.0.1:5555"}})"},
    {"GetTokenHandsOutTheTokenAtStepZero", command("GetToken"),
     R"({"action":"GetToken","data":{"Token":"tok123","SerialNo":"7700000000001",)"
     R"("processstep":"0","text":"Get Token succeed","TimeStamp":"127.0.0.1:5555"}})"},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const command_case& c, std::ostream* out) { *out << c.name; }

class DeviceAnswers : public DeviceSim, public testing::WithParamInterface<command_case> {};

TEST_P(DeviceAnswers, OnTheDaemonTopicWithTheCallersKey) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  auto answer = ask(kDevice, GetParam().command);
  ASSERT_TRUE(answer) << sim_output();
  EXPECT_EQ(parse_object(answer->payload), parse_object(GetParam().answer)) << answer->payload;
  EXPECT_EQ(answers().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, DeviceAnswers, testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The steps after GetToken, each carrying the token, as the daemon sends them.
struct box_step_case {
  std::string_view action;
  std::string_view extra;  // members besides "Token"
  std::string_view step;   // the step the box reports after it
  std::string_view text;
};

constexpr box_step_case kBoxSteps[] = {
    {"openbox", R"("Account":"dealer","Password":"secret","MSubtype":"0",)", "1",
     "Device Open Box succeed"},
    {"reportdeviceinfo", "", "2", "Device reportbasedata succeed"},
    {"getdeviceinfo", "", "3", "Get Device Infomation succeed"},
    {"getcalllist", "", "4", "Get Call List succeed"},
};

std::string box_command(const box_step_case& step, std::string_view token, std::string_view key) {
  return command(step.action, std::string(step.extra) + R"("Token":")" + std::string(token) + "\",",
                 key);
}

json::object box_answer(std::string_view step, std::string_view text, std::string_view key) {
  return {{"SerialNo", kDevice}, {"processstep", step}, {"text", text}, {"TimeStamp", key}};
}

TEST_F(DeviceSim, BoxOpeningRunsFromTokenToCallList) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  auto granted = ask(kDevice, command("GetToken", "", "10.0.0.1:1"), "10.0.0.1:1");
  ASSERT_TRUE(granted);
  const std::string token(parse_object(granted->payload)->at("data").at("Token").as_string());

  int n = 2;
  for (const box_step_case& step : kBoxSteps) {
    const std::string key = "10.0.0.1:" + std::to_string(n++);
    auto answer = ask(kDevice, box_command(step, token, key), key);
    ASSERT_TRUE(answer) << step.action;
    const json::object expected{{"action", step.action},
                                {"data", box_answer(step.step, step.text, key)}};
    EXPECT_EQ(parse_object(answer->payload), expected) << answer->payload;
  }
}

TEST_F(DeviceSim, BoxStepWithAnotherTokenIsRefusedAtTheCurrentStep) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  const box_step_case& open = kBoxSteps[0];

  auto before_token = ask(kDevice, box_command(open, "forged", "k:1"), "k:1");
  ASSERT_TRUE(before_token);
  EXPECT_EQ(parse_object(before_token->payload)->at("data"),
            box_answer("255", "Token error", "k:1"));

  ASSERT_TRUE(ask(kDevice, command("GetToken", "", "k:2"), "k:2"));
  auto forged = ask(kDevice, box_command(open, "forged", "k:3"), "k:3");
  ASSERT_TRUE(forged);
  EXPECT_EQ(parse_object(forged->payload)->at("data"), box_answer("0", "Token error", "k:3"));

  auto genuine = ask(kDevice, box_command(open, "tok123", "k:4"), "k:4");
  ASSERT_TRUE(genuine);
  EXPECT_EQ(parse_object(genuine->payload)->at("data"), box_answer("1", open.text, "k:4"));
}

TEST_F(DeviceSim, HeartbeatsGoToTheFleetTopicOnlyWhenAsked) {
  const std::string quiet = "7700000000002";
  ASSERT_TRUE(start_sim({"--serial", kDevice, "--heartbeat-every", "1", "--serial", quiet}));
  const std::string beat = R"({"action":"heartbeat","data":{"SerialNo":")" + kDevice + "\"}}";
  ASSERT_TRUE(wait_until([&] {
    auto all = daemon_->messages();
    return std::count_if(all.begin(), all.end(), [&](const received_message& m) {
             return m.topic == kFleetTopic && m.payload == beat;
           }) >= 2;
  }));
  // Every device beats first as soon as it is connected, so a beat of the
  // quiet device would have come before the second one of the other.
  for (const received_message& message : daemon_->messages()) {
    EXPECT_EQ(message.payload, beat) << message.topic;
  }
}

TEST_F(DeviceSim, HeartbeatTopicCanBeChosen) {
  ASSERT_TRUE(
      start_sim({"--heartbeat-topic", kDaemon, "--heartbeat-every", "30", "--serial", kDevice}));
  auto beat = daemon_->wait_for([](const received_message& m) { return m.topic == kDaemon; });
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->payload, R"({"action":"heartbeat","data":{"SerialNo":")" + kDevice + "\"}}");
}

// Payloads that no device can answer: each is logged as ignored.
const std::vector<std::string> kUnanswerable = {
    "",
    "not json",
    "{",
    std::string("\0\xff\n{", 4),
    "[]",
    R"({"action":"reboot"})",
    R"({"action":"reboot","data":"x"})",
    R"({"action":7,"data":{}})",
    R"({"data":{"SerialNo":"8800000000001","TimeStamp":"k:1"}})",
    R"({"action":"Reboot","data":{"SerialNo":"8800000000001","TimeStamp":"k:1"}})",
    R"({"action":"gettoken","data":{"SerialNo":"8800000000001","TimeStamp":"k:1"}})",
    R"({"action":"heartbeat","data":{"SerialNo":"8800000000001"}})",
    R"({"action":"renewuid","data":{"SerialNo":"8800000000001"}})",
    R"({"action":"reboot","data":{"SerialNo":"","TimeStamp":"k:1"}})",
    R"({"action":"reboot","data":{"TimeStamp":"k:1"}})",
    R"({"action":"reboot","data":{"SerialNo":"8800000000001","TimeStamp":5}})",
    R"({"action":"reboot","data":{"SerialNo":"8800000000001","TimeStamp":"k:1"}}trailing)",
    "{\"action\":\"reboot\",\"data\":{\"SerialNo\":\"8800000000001\",\"TimeStamp\":\"\xc3\x28\"}}",
    std::string(100000, '['),
    R"({"action":"reboot","data":{"SerialNo":"8800000000001","TimeStamp":"k:1","pad":")" +
        std::string(2 << 20, 'x') + "\"}}x",
};

TEST_F(DeviceSim, UnanswerablePayloadsAreIgnoredAndLaterCommandsStillAnswered) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  for (const std::string& payload : kUnanswerable) ASSERT_TRUE(daemon_->publish(kDevice, payload));
  auto answer = ask(kDevice, command("reboot"));
  ASSERT_TRUE(answer) << sim_output();
  // The broker keeps the order of one publisher, and the simulator answers in
  // the order received: an answer to any of them would have come first.
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(count_of(sim_output(), "\nignored " + kDevice + " "), kUnanswerable.size());
  EXPECT_TRUE(sim_.running());
}

TEST_F(DeviceSim, EventLinesShowExactlyWhatWasReceivedAndSent) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  const std::string reboot = rest_command("reboot");
  auto answer = ask(kDevice, reboot);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(daemon_->publish(kDevice, "{\n\"a\":1}"));
  ASSERT_TRUE(wait_for_output("ignored " + kDevice));

  const std::string output = sim_output();
  EXPECT_NE(output.find("recv " + kDevice + " " + reboot + "\n"), output.npos) << output;
  EXPECT_NE(output.find("send " + kDaemon + " " + answer->payload + "\n"), output.npos) << output;
  EXPECT_NE(output.find("recv " + kDevice + " {\\x0a\"a\":1}\n"), output.npos) << output;
}

TEST_F(DeviceSim, SilentDeviceLogsCommandsButNeverAnswers) {
  const std::string talker = "7700000000002";
  const auto log = scratch_.path() / "devices.log";
  ASSERT_TRUE(start_sim(
      {"--log", log.string(), "--serial", kDevice, "--silent", "--serial", talker}, false));
  ASSERT_TRUE(wait_until([&] { return count_of(read_text(log), "subscribed ") == 2; }));

  const std::string to_silent = command("reboot", "", "k:silent");
  ASSERT_TRUE(daemon_->publish(kDevice, to_silent));
  ASSERT_TRUE(ask(talker, command("reboot", "", "k:talker"), "k:talker"));
  EXPECT_EQ(answers().size(), 1u);  // the silent device's answer would have come first
  EXPECT_NE(read_text(log).find("recv " + kDevice + " " + to_silent + "\n"), std::string::npos);
  EXPECT_EQ(sim_output(), "");
}

TEST_F(DeviceSim, EachDeviceAnswersWithItsOwnSettings) {
  const std::string second = "7700000000002";
  ASSERT_TRUE(start_sim({"--cid", "SHARED", "--serial", kDevice, "--mac", "00:00:00:00:00:01",
                         "--serial", second, "--cid", "OWN"}));
  auto first_answer = ask(kDevice, command("getSystem", "", "k:1"), "k:1");
  auto second_answer = ask(second, command("getSystem", "", "k:2"), "k:2");
  ASSERT_TRUE(first_answer && second_answer);

  // The text members of an answer's data.
  auto text_of = [](const received_message& answer, std::string_view name) {
    return std::string(parse_object(answer.payload)->at("data").at(name).as_string());
  };
  EXPECT_EQ(text_of(*first_answer, "SerialNo"), kDevice);
  EXPECT_EQ(text_of(*first_answer, "CID"), "SHARED");
  EXPECT_EQ(text_of(*first_answer, "MAC"), "00:00:00:00:00:01");
  EXPECT_EQ(text_of(*second_answer, "SerialNo"), second);
  EXPECT_EQ(text_of(*second_answer, "CID"), "OWN");
  const std::string derived_mac = text_of(*second_answer, "MAC");
  EXPECT_TRUE(derived_mac.starts_with("02:") && derived_mac.size() == 17) << derived_mac;
}

class DeviceSimSignal : public DeviceSim, public testing::WithParamInterface<int> {};

TEST_P(DeviceSimSignal, EndsCleanly) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  ASSERT_TRUE(ask(kDevice, command("reboot")));
  ASSERT_EQ(kill(sim_.pid(), GetParam()), 0);
  EXPECT_EQ(sim_.wait_exit(), 0) << read_text(stderr_path());
}

INSTANTIATE_TEST_SUITE_P(Signals, DeviceSimSignal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// Command lines that cannot be served end at once with status 2.
const std::vector<std::vector<std::string>> kUnusableCommandLines = {
    {},
    {"--serial"},
    {"--mac", "00:11:22:33:44:55"},
    {"--serial", "A", "--serial", "A"},
    {"--serial", "fleet/#"},
    {"--serial", "A", "--broker", "localhost"},
    {"--serial", "A", "--broker", "localhost:0"},
    {"--serial", "A", "--broker", ":1883"},
    {"--serial", "A", "--heartbeat-every", "-1"},
    {"--serial", "A", "--heartbeat-every", "soon"},
    {"--serial", "A", "--silent=yes"},
    {"--serial", "A", "--cid", ""},
    {"--serial", "A", "--frobnicate"},
};

TEST_F(DeviceSim, RefusesUnusableCommandLines) {
  for (std::vector<std::string> argv : kUnusableCommandLines) {
    std::string shown;
    for (const std::string& arg : argv) shown += " '" + arg + "'";
    argv.insert(argv.begin(), QUENLIX_DEVICE_SIM_PATH);
    EXPECT_EQ(run_command(argv), 2) << shown;
  }
}

TEST_F(DeviceSim, HelpShowsTheAnswers) {
  ASSERT_TRUE(start_sim({"--help"}, false));
  EXPECT_EQ(sim_.wait_exit(), 0);
  const std::string help = sim_output();
  for (std::string_view row : {"reboot", "Alive", "getSystem", "GetToken", "getcalllist",
                               "Get Device Infomation succeed"}) {
    EXPECT_NE(help.find(row), help.npos) << row;
  }
}

// Suites that stop and start the broker under the simulator.
class DeviceSimBroker : public DeviceSim {
 protected:
  bool own_broker() const override { return true; }
};

TEST_F(DeviceSimBroker, AnswersAgainOnceTheBrokerIsBack) {
  ASSERT_TRUE(start_sim(kDeviceArgs));
  broker_.stop();
  ASSERT_TRUE(wait_for_output("disconnected 127.0.0.1:1883 "));
  ASSERT_TRUE(start_broker());
  ASSERT_TRUE(wait_for_output("subscribed " + kDevice + "\n", 2)) << sim_output();
  ASSERT_TRUE(daemon_->wait_subscribed(2));
  EXPECT_TRUE(ask(kDevice, command("reboot")));
}

TEST_F(DeviceSimBroker, WaitsForABrokerThatIsNotUpYet) {
  broker_.stop();
  ASSERT_TRUE(start_sim(kDeviceArgs, false));
  ASSERT_TRUE(wait_for_output("disconnected 127.0.0.1:1883 "));
  ASSERT_TRUE(start_broker());
  ASSERT_TRUE(wait_for_output("subscribed " + kDevice + "\n")) << sim_output();
  ASSERT_TRUE(daemon_->wait_subscribed(2));
  EXPECT_TRUE(ask(kDevice, command("reboot")));
}

}  // namespace
}  // namespace quenlix::test
