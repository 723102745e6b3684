// The console pages in headless chromium, against the real daemon with its
// broker and the device simulator playing the devices. Each test prepares
// what the daemon holds (identity records, backups, fingerprints), then runs
// one scenario of console_pages.mjs, which drives the pages as an operator
// would, checks what they show and send, fails on any script error or
// failed load, and saves a screenshot of every page it visits. Afterwards the
// test checks what the devices and the daemon's files got.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "broker_client.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr const char* kDevice = "2000155667788";  // the simulated device
constexpr const char* kMac = "00:aa:bb:cc:dd:ee";
constexpr const char* kCid = "C42";
constexpr const char* kToken = "TokSecret7731";

// A second device whose own texts are markup that would run script if a
// page ever parsed them as HTML.
constexpr const char* kHostile = "20001ABCDEF01";
constexpr const char* kHostileCid = "<img src=x onerror=__x=1>";
constexpr const char* kHostileToken = "<img src=x onerror=window.__xss=1>";

// A third device that takes every command and answers none.
constexpr const char* kSilent = "2000100000099";

// Fingerprints in the daemon's settings, for the start page's greeting.
constexpr const char* kPemMd5 = "0123456789abcdef0123456789abcdef";
constexpr const char* kNotifiPemMd5 = "fedcba9876543210fedcba9876543210";

// The longest a scenario may take; it ends much sooner unless a page hangs.
constexpr auto kScenarioLimit = std::chrono::seconds(150);

// Identity records as [serial number, MAC, UID], plain.
using records = std::vector<std::vector<std::string>>;

const records kFleet = {
    {kDevice, kMac, "AAAAAAAAAAAAAAAAAAA1"},
    {"2000100000002", "00:11:22:33:44:02", "BBBBBBBBBBBBBBBBBBB2"},
    {"20001000000AB", "00:11:22:33:44:0b", "CCCCCCCCCCCCCCCCCCC3"},  // hex letters
};

class ConsolePages : public testing::Test {
 protected:
  void SetUp() override {
    link_.emplace(options());
    ASSERT_TRUE(link_->start({"--mac", kMac, "--cid", kCid, "--token", kToken, "--serial",
                             kDevice, "--serial", kHostile, "--cid", kHostileCid, "--token",
                             kHostileToken, "--serial", kSilent, "--silent"}));
  }
  void TearDown() override {
    EXPECT_TRUE(link_->harness().daemon().running());
    EXPECT_EQ(link_->harness().daemon_stderr(), "");
  }

  virtual harness_options options() const { return {}; }

  // Imports identity records over REST.
  void import(const records& list) {
    std::string text;
    for (const auto& record : list) {
      text += "[" + record[0] + "]\n" + record[1] + "=" + record[2] + "\n";
    }
    write_text(link_->harness().workdir() / "devices.ini", text);
    auto reply = http_get("/api/v1/batchUpdatelicense?FileName=devices.ini");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("successfully batch Update license"), std::string::npos)
        << reply->body;
  }

  // What the test does for a scenario while it runs: when the scenario
  // writes the file `signal` into facts["signals"], `action` runs and the
  // file `signal`.done follows.
  struct scenario_cue {
    std::string signal;
    std::function<void()> action;
  };

  // Runs one scenario in the browser; its report lands in the test log. The
  // scenario learns the fixed facts of the test from `facts`.
  void run_scenario(const std::string& name, json::object facts = {},
                    const std::vector<scenario_cue>& cues = {}) {
    facts["base"] = "http://127.0.0.1:8090";
    facts["shots"] = QUENLIX_SCREENSHOT_DIR;
    facts["device"] = kDevice;
    facts["mac"] = kMac;
    facts["cid"] = kCid;
    facts["token"] = kToken;
    const fs::path out = output_.path() / (name + ".out");
    const fs::path err = output_.path() / (name + ".err");
    const fs::path signals = output_.path() / (name + ".signals");
    fs::create_directories(signals);
    facts["signals"] = signals.string();
    child_process scenario({"node", QUENLIX_CONSOLE_SCRIPT, name, json::serialize(facts)},
                           output_.path(), out, err);
    const auto deadline = std::chrono::steady_clock::now() + kScenarioLimit;
    for (const scenario_cue& cue : cues) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (!wait_until([&] { return fs::exists(signals / cue.signal) || !scenario.running(); },
                      left) ||
          !fs::exists(signals / cue.signal)) {
        break;  // the scenario ended (or hangs): its report says why
      }
      cue.action();
      write_text(signals / (cue.signal + ".done"), "");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const std::optional<int> status =
        scenario.wait_exit(std::max(left, std::chrono::milliseconds(1)));
    const std::string report = read_text(out) + read_text(err);
    if (!status) {
      ADD_FAILURE() << "scenario " << name << " did not end within the limit\n" << report;
      return;
    }
    std::cout << report;
    EXPECT_EQ(*status, 0) << "scenario " << name << " failed\n"
                          << report << "\n--- daemon output ---\n"
                          << link_->harness().daemon_stdout().substr(0, 20000);
  }

  // True when the device got a command that starts with `head` (the page's
  // key follows in "TimeStamp", which only the browser knows).
  bool device_got(const std::string& serial, const std::string& head) {
    const bool got = link_->wait_for_sim("recv " + serial + " " + head);
    if (!got) ADD_FAILURE() << "the device did not get " << head << "\n" << link_->sim_log();
    return got;
  }

  static std::string command_head(const std::string& action, const std::string& members = "") {
    return "{\"action\":\"" + action + "\",\"data\":{\"SerialNo\":\"" + kDaemonSerial + "\"," +
           members + "\"TimeStamp\":\"";
  }

  std::optional<linked_daemon> link_;
  scratch_dir output_;  // the scenarios' reports
};

TEST_F(ConsolePages, UidManagerListsSelectsSwapsRenewsAndOpensTheRestorePage) {
  import(kFleet);
  json::array fleet;
  for (const auto& record : kFleet) fleet.push_back(json::array(record.begin(), record.end()));
  run_scenario("uidmanager", {{"fleet", fleet}});
  EXPECT_TRUE(device_got(kDevice, command_head("getSystem")));
  EXPECT_TRUE(link_->wait_for_sim(std::string("recv ") + kDevice +
                                  " {\"action\":\"renewuid\",\"data\":{\"SerialNo\":\"" +
                                  kDaemonSerial + "\"}}\n"));
  // The swap reached the identity table.
  console_page later("/getuidlist");
  EXPECT_EQ(later.frame(), std::string(R"({"action":"uidlist","data":[[")") + kDevice + "\",\"" +
                               kMac + R"(","BBBBBBBBBBBBBBBBBBB2"],)" +
                               R"(["2000100000002","00:11:22:33:44:02","AAAAAAAAAAAAAAAAAAA1"],)" +
                               R"(["20001000000AB","00:11:22:33:44:0b","CCCCCCCCCCCCCCCCCCC3"]]})");
}

// Two pages P and Q: Q learns of P's swap at once; a swap from a list that
// is out of date (Q did not see P's second swap) is refused and the table
// stays as P left it, every UID held by one device.
TEST_F(ConsolePages, TwoUidManagerPagesFollowTheTableAndAStaleSwapIsRefused) {
  import(kFleet);
  json::array fleet;
  for (const auto& record : kFleet) fleet.push_back(json::array(record.begin(), record.end()));
  run_scenario("twopages", {{"fleet", fleet}});
  console_page later("/getuidlist");
  std::string expected = R"({"action":"uidlist","data":[)";
  for (const auto& record : kFleet) {
    expected += "[\"" + record[0] + "\",\"" + record[1] + "\",\"" + record[2] + "\"],";
  }
  expected.back() = ']';
  EXPECT_EQ(later.frame(), expected + "}");
}

TEST_F(ConsolePages, RestorePageListsTheBackupsAndOrdersRestoreRebootAndNotices) {
  const fs::path dir = link_->harness().workdir() / "web" / "db_backup" / kCid;
  fs::create_directories(dir);
  // A fixed local modification time, 2024/3/7 9:05, as the listing shows it.
  const std::time_t when = local_time(2024, 3, 7, 9, 5);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"localcms_20240301.zip", "12345"}, {"localcms_20240305.zip", "1234567"}}) {
    write_text(dir / name, bytes);
    ASSERT_TRUE(set_file_time(dir / name, when));
  }
  run_scenario("restore");
  EXPECT_TRUE(device_got(kDevice, command_head("DBrestoreFile",
                                               "\"file\":\"C42/localcms_20240301.zip\",")));
  EXPECT_TRUE(device_got(kDevice, command_head("reboot")));
  EXPECT_TRUE(device_got(kDevice, command_head("NotifyCloudCms")));
  EXPECT_TRUE(device_got(kDevice, command_head("NotifySyncDB")));
  // Only the confirmed orders went out: one restore, one reboot.
  const std::string received = "recv " + std::string(kDevice) + " {\"action\":";
  EXPECT_EQ(count_of(link_->sim_log(), received + "\"DBrestoreFile\""), 1u);
  EXPECT_EQ(count_of(link_->sim_log(), received + "\"reboot\""), 1u);
}

TEST_F(ConsolePages, BoxOpeningPageRunsTheWholeExchangeWithTheBox) {
  run_scenario("openbox");
  EXPECT_TRUE(device_got(kDevice, command_head("GetToken")));
  EXPECT_TRUE(device_got(kDevice, command_head("openbox")));
  for (const char* step : {"reportdeviceinfo", "getdeviceinfo", "getcalllist"}) {
    EXPECT_TRUE(device_got(kDevice, command_head(step)));
  }
  console_page after("/openbox");
  EXPECT_EQ(after.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");
}

TEST_F(ConsolePages, DeviceAndRecordTextsAreShownAsTextNeverRunAsMarkup) {
  import({{kHostile, "00:11:22:33:44:aa", "<img src=x onerror=__u=1>"},
          {"<b>20001bold</b>", "<i>mac</i>", "<s>uid</s>"}});
  run_scenario("hostile", {{"hostile", kHostile},
                           {"hostileCid", kHostileCid},
                           {"hostileToken", kHostileToken}});
  EXPECT_TRUE(device_got(kHostile, command_head("getSystem")));
  EXPECT_TRUE(device_got(kHostile, command_head("GetToken")));
}

// The console with the operator credential set.
class ConsoleWithCredential : public ConsolePages {
 protected:
  static constexpr const char* kUser = "operator";
  static constexpr const char* kPassword = "Op-Secret-7731";

  harness_options options() const override {
    // The hash is made by the daemon's own command.
    child_process command({"/bin/sh", "-c",
                           std::string("printf '%s\\n' '") + kPassword + "' | '" +
                               QUENLIX_DAEMON_PATH + "' --hash-password"},
                          hash_dir_.path(), hash_dir_.path() / "out", hash_dir_.path() / "err");
    EXPECT_EQ(command.wait_exit(), 0);
    std::string hash = read_text(hash_dir_.path() / "out");
    if (!hash.empty()) hash.pop_back();
    harness_options options;
    options.quenlix_ini = std::string("[Console]\nUser=") + kUser + "\nPassword=" + hash + "\n";
    return options;
  }
  void import_with_credential(const records& list) {
    std::string text;
    for (const auto& record : list) {
      text += "[" + record[0] + "]\n" + record[1] + "=" + record[2] + "\n";
    }
    write_text(link_->harness().workdir() / "devices.ini", text);
    // "operator:Op-Secret-7731"
    auto reply = http_exchange(
        "GET /api/v1/batchUpdatelicense?FileName=devices.ini HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\nAuthorization: Basic b3BlcmF0b3I6T3AtU2VjcmV0LTc3MzE=\r\n\r\n");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("successfully batch Update license"), std::string::npos)
        << reply->body;
  }

  scratch_dir hash_dir_;
};

TEST_F(ConsoleWithCredential, TheBrowserWithTheCredentialUsesTheConsoleOthersGetNothing) {
  import_with_credential(kFleet);
  json::array fleet;
  for (const auto& record : kFleet) fleet.push_back(json::array(record.begin(), record.end()));
  run_scenario("credential", {{"fleet", fleet}, {"user", kUser}, {"password", kPassword}});
  EXPECT_EQ(link_->harness().daemon_stdout().find(kPassword), std::string::npos);
}

// The daemon goes away under an open page and comes back: the page says it
// is offline, sends nothing meanwhile, and reconnects by itself.
TEST_F(ConsolePages, APageSaysWhenTheDaemonIsGoneSendsNothingAndComesBackByItself) {
  import(kFleet);
  json::array fleet;
  for (const auto& record : kFleet) fleet.push_back(json::array(record.begin(), record.end()));
  daemon_harness& harness = link_->harness();
  run_scenario("reconnect", {{"fleet", fleet}},
               {{"stop-daemon", [&] { harness.daemon().stop(); }},
                {"start-daemon", [&] { EXPECT_TRUE(harness.start()); }}});
  // The one swap the page sent, once it was back, reached the table.
  console_page later("/getuidlist");
  EXPECT_NE(later.frame().find(std::string("[\"") + kFleet[0][0] + "\",\"" + kFleet[0][1] +
                               "\",\"" + kFleet[1][2] + "\"]"),
            std::string::npos);
}

// Commands to a device that never answers: after the wait the page says the
// device has not answered, instead of staying silent.
TEST_F(ConsolePages, ACommandTheDeviceNeverAnswersShowsTheNoAnswerNotice) {
  run_scenario("noanswer", {{"silent", kSilent}});
  EXPECT_TRUE(device_got(kSilent, command_head("GetToken")));
  EXPECT_TRUE(device_got(kSilent, command_head("NotifyCloudCms")));
}

// A device answers a page with bytes that are not UTF-8: the page shows
// them as U+FFFD, and its connection, which a browser would close on such a
// frame, stays up.
TEST_F(ConsolePages, ADeviceTextThatIsNotUtf8ReachesThePageAsReplacementCharacters) {
  broker_client device({"quenlix-test/unused"});
  ASSERT_TRUE(device.wait_subscribed());
  const std::string head = command_head("NotifyCloudCms");
  run_scenario("notutf8", {{"silent", kSilent}},
               {{"device-answers-not-utf8", [&] {
                   // The page's key, which the command carries, routes the
                   // answer back to it. The page has sent the command; the
                   // device may not have it yet.
                   ASSERT_TRUE(device_got(kSilent, head));
                   const std::string log = link_->sim_log();
                   const std::size_t at = log.find("recv " + std::string(kSilent) + " " + head);
                   ASSERT_NE(at, std::string::npos) << log;
                   const std::size_t key_at = at + 6 + std::strlen(kSilent) + head.size();
                   const std::string key = log.substr(key_at, log.find('"', key_at) - key_at);
                   ASSERT_TRUE(device.publish(kDaemonSerial,
                                              R"({"action":"showoutput","data":{"text":"bad )"
                                              "\xff\xfe"
                                              R"( end","TimeStamp":")" + key + R"("}})"));
                 }}});
}

// A fleet of 100,000 devices: the list counts and filters them and the page
// stays usable. The first render's time is printed, not asserted.
TEST_F(ConsolePages, TheUidManagerCountsAndFiltersAFleetOf100000) {
  constexpr int kFleetSize = 100000;
  std::string text;
  text.reserve(kFleetSize * 48);
  char line[96];
  for (int i = 0; i < kFleetSize; ++i) {
    std::snprintf(line, sizeof line, "[20001%08d]\n00:10:%02x:%02x:%02x:%02x=U%019d\n", i,
                  (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i);
    text += line;
  }
  write_text(link_->harness().workdir() / "fleet.ini", text);
  auto reply = http_get("/api/v1/batchUpdatelicense?FileName=fleet.ini");
  ASSERT_TRUE(reply);
  ASSERT_NE(reply->body.find("successfully batch Update license"), std::string::npos)
      << reply->body;
  run_scenario("largefleet", {{"size", kFleetSize}});
}

// The start page with fingerprints in the daemon's settings.
class StartPage : public ConsolePages {
 protected:
  harness_options options() const override {
    harness_options options;
    options.quenlix_ini = std::string("[System]\nPemMd5=") + kPemMd5 + "\nNotifiPemMd5=" +
                          kNotifiPemMd5 + "\n";
    return options;
  }
};

TEST_F(StartPage, ShowsTheFingerprintsUploadsInTheBackgroundAndPublishesTheCertificate) {
  fs::create_directories(link_->harness().workdir() / "web" / "file");
  run_scenario("start", {{"pemMd5", kPemMd5}, {"notifiPemMd5", kNotifiPemMd5}});
  // The uploaded certificate was published by "Update" and its upload removed.
  const fs::path web = link_->harness().workdir() / "web";
  EXPECT_TRUE(fs::exists(web / "pem" / "apns_pushkit.pem.gz"));
  EXPECT_FALSE(fs::exists(web / "file" / "apns_pushkit.pem"));
  EXPECT_FALSE(fs::exists(web / "pem" / "apns_notification.pem.gz"));
}

}  // namespace
}  // namespace quenlix::test
