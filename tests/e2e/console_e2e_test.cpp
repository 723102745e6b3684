// The operator console over real WebSockets with the real daemon, a real
// broker and the device simulator: the greetings of the five pages, the
// device commands a page sends and the answers relayed back to it, the UID
// exchange, the box-opening exchange shared by every /openbox page, and log
// lines that never show a token or a password.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDevice = "2000155667788";  // a simulated device
constexpr const char* kMac = "00:aa:bb:cc:dd:ee";
constexpr const char* kCid = "C42";
constexpr const char* kToken = "TokSecret7731";    // the box's token
constexpr const char* kPassword = "Pw-Secret-9042";  // the dealer's password

// The commands a page sends carry the daemon's serial and the page's key;
// `before` ends with a comma, `after` starts with one.
std::string command(const std::string& action, const std::string& key,
                    const std::string& before = "", const std::string& after = "") {
  return "{\"action\":\"" + action + "\",\"data\":{\"SerialNo\":\"" + kDaemonSerial + "\"," +
         before + "\"TimeStamp\":\"" + key + "\"" + after + "}}";
}

class Console : public testing::Test {
 protected:
  void SetUp() override {
    link_.emplace(options());
    ASSERT_TRUE(link_->start({"--mac", kMac, "--cid", kCid, "--token", kToken, "--serial",
                             kDevice}));
  }
  void TearDown() override {
    EXPECT_TRUE(link_->harness().daemon().running());
    EXPECT_EQ(link_->harness().daemon_stderr(), "");
  }

  // The daemon's settings; the defaults unless a suite needs others.
  virtual harness_options options() const { return {}; }

  // The command the simulator received on its topic, as it logged it.
  bool device_received(const std::string& payload) {
    const bool got = link_->wait_for_sim(std::string("recv ") + kDevice + " " + payload + "\n");
    if (!got) ADD_FAILURE() << "not received: " << payload << "\n" << link_->sim_log();
    return got;
  }
  // The "data" of the simulator's answer with `action` for `key`.
  std::string device_answer(const std::string& action, const std::string& key) {
    const std::string part = "{\"action\":\"" + action + "\"";
    std::string answer;
    wait_until([&] {
      for (const std::string& line : sent_for(key)) {
        if (line.rfind(part, 0) == 0) answer = line;
      }
      return !answer.empty();
    });
    return data_text(answer);
  }
  std::vector<std::string> sent_for(const std::string& key) {
    std::vector<std::string> lines;
    const std::string log = link_->sim_log();
    const std::string head = std::string("send ") + kDaemonSerial + " ";
    std::size_t at = 0;
    while (at < log.size()) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end == std::string::npos ? end : end - at);
      if (line.rfind(head, 0) == 0 && line.find("\"TimeStamp\":\"" + key + "\"") != line.npos) {
        lines.push_back(line.substr(head.size()));
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return lines;
  }

  // Imports the devices of `records` ([serial, MAC, UID] each, plain) over
  // REST.
  void import(const std::vector<std::vector<std::string>>& records) {
    std::string text;
    for (const auto& record : records) {
      text += "[" + record[0] + "]\n" + record[1] + "=" + record[2] + "\n";
    }
    write_text(link_->harness().workdir() / "devices.ini", text);
    auto reply = http_get("/api/v1/batchUpdatelicense?FileName=devices.ini");
    ASSERT_TRUE(reply);
    ASSERT_NE(reply->body.find("successfully batch Update license"), std::string::npos)
        << reply->body;
  }

  std::optional<linked_daemon> link_;
};

TEST_F(Console, FileUploadPageIsGreetedWithTheEighteenChecksums) {
  console_page page("/fileupload");
  std::string greeting = "{\"action\":\"fileupload\"";
  for (const char* name :
       {"PEMMD5", "NOTIFIPEMMD5", "TKEKPEMMD5", "TKESPEMMD5", "TVAKPEMMD5", "TVASPEMMD5",
        "TKEKNPEMMD5", "TKESNPEMMD5", "TVAKNPEMMD5", "TVASNPEMMD5", "MKEKPEMMD5", "MKESPEMMD5",
        "MVAKPEMMD5", "MVASPEMMD5", "MKEKNPEMMD5", "MKESNPEMMD5", "MVAKNPEMMD5", "MVASNPEMMD5"}) {
    greeting += std::string(",\"") + name + "\":\"\"";
  }
  EXPECT_EQ(page.frame(), greeting + "}");
  ASSERT_TRUE(link_->harness().wait_for_stdout("Websocket link /fileupload\n"));
  const std::string out = link_->harness().daemon_stdout();
  const std::size_t insert = out.find("Insert websocket_hashmap [key:" + page.key + "]\n");
  EXPECT_NE(insert, std::string::npos);
  EXPECT_LT(insert, out.find("Websocket link /fileupload\n"));
}

TEST_F(Console, UidListPageIsGreetedWithTheImportedIdentities) {
  import({{"2000100000001", "00:11:22:33:44:01", "ABCDEFGHIJKLMNOPQRS1"},
          {"2000100000002", "00:11:22:33:44:02", "ABCDEFGHIJKLMNOPQRS2"}});
  console_page page("/getuidlist");
  EXPECT_EQ(page.frame(),
            R"({"action":"uidlist","data":)"
            R"([["2000100000001","00:11:22:33:44:01","ABCDEFGHIJKLMNOPQRS1"],)"
            R"(["2000100000002","00:11:22:33:44:02","ABCDEFGHIJKLMNOPQRS2"]]})");
  EXPECT_TRUE(link_->harness().wait_for_stdout("Websocket link /getuidlist\n"));
}

TEST_F(Console, RestorePageIsGreetedWithTheZipBackupsOfItsCid) {
  const fs::path dir = link_->harness().workdir() / "web" / "db_backup" / kCid;
  fs::create_directories(dir);
  // A fixed local modification time, 2024/3/7 9:05, as the listing shows it.
  const std::time_t when = local_time(2024, 3, 7, 9, 5);
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"localcms_20240301.zip", "12345"}, {"localcms_20240305.zip", "1234567"},
           {"notes.txt", "x"}}) {
    write_text(dir / name, bytes);
    ASSERT_TRUE(set_file_time(dir / name, when));
  }
  console_page page(std::string("/getdbrestore?CID=") + kCid + "&SerialNo=" + kDevice);
  EXPECT_EQ(page.frame(),
            std::string("{\"data\":{\"CID\":\"") + kCid +
                "\",\"file\":[[\"localcms_20240305.zip\",\"7\",\"24/3/7 9:5\"],"
                "[\"localcms_20240301.zip\",\"5\",\"24/3/7 9:5\"]]},"
                "\"action\":\"getDBRestoreList\",\"SerialNo\":\"" +
                kDevice + "\"}");
  EXPECT_TRUE(link_->harness().wait_for_stdout(std::string("Websocket link /getdbrestore, cid=") +
                                              kCid + ", serialno:" + kDevice + "\n"));
}

TEST_F(Console, ConfigPageAsksTheDeviceAndGetsItsAnswerAsASecondFrame) {
  console_page page(std::string("/getconfig?SerialNo=") + kDevice);
  EXPECT_EQ(page.frame(), R"({"action":"showoutput","text":"Send getsystem command"})");
  EXPECT_TRUE(device_received(command("getconfig", page.key)));
  const std::string answer = page.frame();
  EXPECT_EQ(answer, device_answer("getconfig", page.key));
  EXPECT_NE(answer.find(std::string("\"CID\":\"") + kCid + "\""), std::string::npos) << answer;
  EXPECT_NE(answer.find(std::string("\"MAC\":\"") + kMac + "\""), std::string::npos) << answer;
  EXPECT_TRUE(link_->harness().wait_for_stdout(std::string("Websocket link /getconfig, serialno:") +
                                              kDevice + "\n"));
}

TEST_F(Console, IdleBoxOpeningPageIsGreetedWithStep255) {
  console_page page("/openbox");
  EXPECT_EQ(page.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");
  EXPECT_TRUE(link_->harness().wait_for_stdout("Websocket link /openbox\n"));
}

// A page's frame, the command the device gets for it, the reply the page
// gets at once (empty: none) and the device's answer as the page gets it.
struct command_row {
  const char* name;
  std::string frame;
  std::string (*command)(const std::string& key);
  std::string reply;
  std::string relayed;
};

class ConsoleCommand : public Console, public testing::WithParamInterface<command_row> {};

TEST_P(ConsoleCommand, ReachesTheDeviceWithThePagesKeyAndItsAnswerComesBack) {
  const command_row& row = GetParam();
  console_page page("/getuidlist");
  EXPECT_EQ(page.frame(), R"({"action":"uidlist","data":[]})");
  page.send(row.frame);
  if (!row.reply.empty()) {
    EXPECT_EQ(page.frame(), row.reply);
  }
  EXPECT_TRUE(device_received(row.command(page.key)));
  EXPECT_EQ(page.frame(), row.relayed);
}

const std::string kCidAnswer = std::string("{\"action\":\"getDBRestoreList\",\"SerialNo\":\"") +
                               kDevice + "\",\"data\":{\"CID\":\"" + kCid + "\"}}";

INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleCommand,
    testing::Values(
        command_row{"getSystem",
                    std::string(R"({"action":"getSystem","data":{"id":")") + kDevice +
                        R"(","mac":")" + kMac + R"("}})",
                    [](const std::string& key) { return command("getSystem", key); },
                    R"({"action":"showoutput","text":"Start get DBbackup List"})", kCidAnswer},
        command_row{"reboot",
                    std::string(R"({"action":"reboot","SerialNo":")") + kDevice +
                        R"(","data":{}})",
                    [](const std::string& key) { return command("reboot", key); }, "",
                    R"({"action":"showoutput","data":{"text":"Reboot OK"}})"},
        command_row{"DBrestoreFile",
                    std::string(R"({"action":"DBrestoreFile","SerialNo":")") + kDevice +
                        R"(","data":{"file":"C42/localcms_1.zip"}})",
                    [](const std::string& key) {
                      return command("DBrestoreFile", key, R"("file":"C42/localcms_1.zip",)");
                    },
                    "", R"({"action":"showoutput","data":{"text":"Restore DB OK"}})"},
        command_row{"NotifyCloudCms",
                    std::string(R"({"action":"NotifyCloudCms","SerialNo":")") + kDevice +
                        R"(","data":{}})",
                    [](const std::string& key) { return command("NotifyCloudCms", key); }, "",
                    R"({"action":"showoutput","data":{"text":"Notify check cloudcms OK"}})"},
        command_row{"NotifySyncDB",
                    std::string(R"({"action":"NotifySyncDB","SerialNo":")") + kDevice +
                        R"(","data":{}})",
                    [](const std::string& key) { return command("NotifySyncDB", key); }, "",
                    R"({"action":"showoutput","data":{"text":"Notify Synchronous DB OK"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Console, RenewUidReachesTheDeviceWithoutAKey) {
  console_page page("/getuidlist");
  EXPECT_EQ(page.frame(), R"({"action":"uidlist","data":[]})");
  page.send(std::string(R"({"action":"renewuid","data":{"id":")") + kDevice + R"(","mac":")" +
            kMac + R"(","uid":"X"}})");
  EXPECT_EQ(page.frame(), R"({"action":"showoutput","text":"UID ReNew OK"})");
  EXPECT_TRUE(device_received(std::string("{\"action\":\"renewuid\",\"data\":{\"SerialNo\":\"") +
                              kDaemonSerial + "\"}}"));
  // The device does not answer a command without a key; the page's next
  // frame is the answer to its next request.
  page.send(R"({"action":"stoplinkdevice"})");
  EXPECT_EQ(page.frame(), R"({"ProcessStep":"255","Token":" ","SerialNo":""})");
}

TEST_F(Console, SwitchUidSwapsTwoDevicesAndAnswersWithTheNewList) {
  import({{"2000100000001", "00:11:22:33:44:01", "ABCDEFGHIJKLMNOPQRS1"},
          {"2000100000002", "00:11:22:33:44:02", "ABCDEFGHIJKLMNOPQRS2"}});
  console_page page("/getuidlist");
  ASSERT_NE(page.frame().find("ABCDEFGHIJKLMNOPQRS1"), std::string::npos);
  page.send(
      R"({"action":"switchuid","data":)"
      R"({"id1":"2000100000001,00:11:22:33:44:01,ABCDEFGHIJKLMNOPQRS1",)"
      R"("id2":"2000100000002,00:11:22:33:44:02,ABCDEFGHIJKLMNOPQRS2"}})");
  const std::string swapped =
      R"([["2000100000001","00:11:22:33:44:01","ABCDEFGHIJKLMNOPQRS2"],)"
      R"(["2000100000002","00:11:22:33:44:02","ABCDEFGHIJKLMNOPQRS1"]])";
  EXPECT_EQ(page.frame(),
            R"({"action":"uidchange",)"
            R"("text":"ABCDEFGHIJKLMNOPQRS1 & ABCDEFGHIJKLMNOPQRS2 Change OK","data":)" +
                swapped + "}");
  // The devices themselves now get the swapped UIDs.
  console_page later("/getuidlist");
  EXPECT_EQ(later.frame(), R"({"action":"uidlist","data":)" + swapped + "}");
}

// No UID-manager page works from an old list: after an import, a delete, a
// swap on another page or changeTutkUid, every /getuidlist page gets the
// list as the greeting carries it; pages of other routes get nothing.
TEST_F(Console, EveryUidManagerPageGetsTheNewListAfterAChangeOfTheTable) {
  console_page first("/getuidlist");
  console_page second("/getuidlist");
  console_page other("/openbox");
  EXPECT_EQ(first.frame(), R"({"action":"uidlist","data":[]})");
  EXPECT_EQ(second.frame(), R"({"action":"uidlist","data":[]})");
  other.frame();  // its greeting

  import({{"2000100000001", "00:11:22:33:44:01", "ABCDEFGHIJKLMNOPQRS1"},
          {"2000100000002", "00:11:22:33:44:02", "ABCDEFGHIJKLMNOPQRS2"}});
  const std::string both =
      R"({"action":"uidlist","data":[["2000100000001","00:11:22:33:44:01","ABCDEFGHIJKLMNOPQRS1"],)"
      R"(["2000100000002","00:11:22:33:44:02","ABCDEFGHIJKLMNOPQRS2"]]})";
  EXPECT_EQ(first.frame(), both);
  EXPECT_EQ(second.frame(), both);

  auto deleted = http_get("/api/v1/licenseDelete?SerialNo=2000100000002&MAC=00:11:22:33:44:02");
  ASSERT_TRUE(deleted);
  const std::string one =
      R"({"action":"uidlist","data":[["2000100000001","00:11:22:33:44:01","ABCDEFGHIJKLMNOPQRS1"]]})";
  EXPECT_EQ(first.frame(), one);
  EXPECT_EQ(second.frame(), one);

  // A delete of nothing changes nothing and sends nothing: the pages' next
  // frames answer their own requests.
  ASSERT_TRUE(http_get("/api/v1/licenseDelete?SerialNo=2000100000009&MAC=00:11:22:33:44:09"));
  for (console_page* page : {&first, &other}) {
    page->send(R"({"action":"stoplinkdevice"})");
    EXPECT_EQ(page->frame(), R"({"ProcessStep":"255","Token":" ","SerialNo":""})");
  }
}

TEST_F(Console, JunkFromDevicesAndPagesIsDroppedAndAnswersFlowOn) {
  console_page page("/getuidlist");
  EXPECT_EQ(page.frame(), R"({"action":"uidlist","data":[]})");
  const std::string fail = R"({"action":"updatepem","data":"apns_pushkit.pem update fail!"})";
  for (const std::string& frame : {std::string("not json"), std::string(R"({"data":{}})"),
                                   std::string(R"([1,2)")}) {
    page.send(frame);
    EXPECT_EQ(page.frame(), fail) << frame;
  }
  // No reply to these: the page's next frame answers its stop.
  page.send(R"({"action":"heartbeat","data":{}})");
  page.send(R"({"action":"updateapk","data":{}})");
  page.send(R"({"action":"Reboot","SerialNo":"2000155667788","data":{}})");
  page.send(R"({"action":"stoplinkdevice"})");
  EXPECT_EQ(page.frame(), R"({"ProcessStep":"255","Token":" ","SerialNo":""})");

  // A device that publishes junk for the page on the daemon's topic, then a
  // proper answer: only the answer reaches the page.
  broker_client device({"2000199999999"});
  ASSERT_TRUE(device.wait_subscribed());
  const std::string key = "\"TimeStamp\":\"" + page.key + "\"";
  for (const std::string& junk :
       std::vector<std::string>{"not json", "{\"action\":\"showoutput\"}",
        "{\"data\":{\"text\":\"x\"," + key + "}}",
        "{\"action\":\"nosuch\",\"data\":{\"text\":\"x\"," + key + "}}",
        "{\"action\":\"showoutput\",\"data\":{" + key + "}}",
        "{\"action\":\"gettoken\",\"data\":{\"Token\":\"t\",\"processstep\":\"0\"," + key + "}}",
        "{\"action\":\"showoutput\",\"data\":{\"text\":\"" + std::string(1100 * 1024, 'x') +
            "\"," + key + "}}"}) {
    EXPECT_TRUE(device.publish(kDaemonSerial, junk));
  }
  EXPECT_TRUE(device.publish(kDaemonSerial,
                             "{\"action\":\"showoutput\",\"data\":{\"text\":\"after junk\"," + key +
                                 "}}"));
  EXPECT_EQ(page.frame(), R"({"action":"showoutput","data":{"text":"after junk"}})");

  // A frame over the console's size is refused, and the daemon carries on.
  console_page oversized("/getuidlist");
  EXPECT_EQ(oversized.frame(), R"({"action":"uidlist","data":[]})");
  oversized.send(R"({"action":"stoplinkdevice","data":")" + std::string(1100 * 1024, 'y') + "\"}",
                 /*may_fail=*/true);
  console_page next("/openbox");
  EXPECT_EQ(next.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");
}

// The whole box-opening exchange with the simulator as the box, two pages
// sharing it, and logs that never show the token or the password.
class BoxOpening : public Console {
 protected:
  harness_options options() const override {
    harness_options options;
    options.quenlix_ini = "[System]\nMqttDebug=1\n";  // every device message logged too
    return options;
  }

  // The step answer the page gets: the device's answer data as showoutput.
  void expect_step(console_page& page, const std::string& action, const std::string& text) {
    const std::string relayed = page.frame();
    EXPECT_EQ(relayed, "{\"action\":\"showoutput\",\"data\":" + device_answer(action, page.key) +
                           "}");
    EXPECT_NE(relayed.find("\"text\":\"" + text + "\""), std::string::npos) << relayed;
  }
};

TEST_F(BoxOpening, RunsFromGetTokenToGetCallListAndEveryPageSeesTheSameState) {
  console_page operator_page("/openbox");
  EXPECT_EQ(operator_page.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");

  operator_page.send(std::string(R"({"action":"gettoken","data":{"SerialNo":")") + kDevice +
                     R"("}})");
  EXPECT_TRUE(device_received(command("GetToken", operator_page.key)));
  const std::string token_answer = operator_page.frame();
  EXPECT_EQ(token_answer,
            "{\"action\":\"GetToken\",\"data\":" + device_answer("GetToken", operator_page.key) +
                "}");
  EXPECT_NE(token_answer.find(std::string("\"Token\":\"") + kToken + "\""), std::string::npos);

  // A second page opened now is shown the exchange under way.
  console_page second_page("/openbox");
  EXPECT_EQ(second_page.frame(), std::string("{\"ProcessStep\":\"0\",\"Token\":\"") + kToken +
                                     "\",\"SerialNo\":\"" + kDevice + "\"}");

  const std::string token_member = std::string("\"Token\":\"") + kToken + "\"";
  operator_page.send(R"({"action":"openbox","data":{"Account":"dealer7","Password":")" +
                     std::string(kPassword) + R"(","MSubtype":"0"}})");
  EXPECT_TRUE(device_received(command("openbox", operator_page.key, "",
                                      std::string(",\"Account\":\"dealer7\",\"Password\":\"") +
                                          kPassword + "\",\"MSubtype\":\"0\"," + token_member)));
  expect_step(operator_page, "openbox", "Device Open Box succeed");

  struct step {
    const char* action;
    const char* text;
  };
  for (const step& s : {step{"reportdeviceinfo", "Device reportbasedata succeed"},
                        step{"getdeviceinfo", "Get Device Infomation succeed"},
                        step{"getcalllist", "Get Call List succeed"}}) {
    operator_page.send(std::string("{\"action\":\"") + s.action + "\"}");
    EXPECT_TRUE(device_received(command(s.action, operator_page.key, "", "," + token_member)));
    expect_step(operator_page, s.action, s.text);
  }

  console_page third_page("/openbox");
  EXPECT_EQ(third_page.frame(), std::string("{\"ProcessStep\":\"4\",\"Token\":\"") + kToken +
                                    "\",\"SerialNo\":\"" + kDevice + "\"}");

  // The box's answers went to the operator's page only: the second page's
  // next frame is the answer to its own stop.
  second_page.send(R"({"action":"stoplinkdevice"})");
  EXPECT_EQ(second_page.frame(), R"({"ProcessStep":"255","Token":" ","SerialNo":""})");
  console_page after_stop("/openbox");
  EXPECT_EQ(after_stop.frame(), R"({"ProcessStep":"255","Token":"","SerialNo":""})");

  // Frames, answers and device messages were all logged, never a secret.
  const std::string out = link_->harness().daemon_stdout();
  EXPECT_NE(out.find("Got mqtt incoming message"), std::string::npos);
  EXPECT_NE(out.find("read websocket data: "), std::string::npos);
  EXPECT_NE(out.find("Websocket Send : "), std::string::npos);
  EXPECT_NE(out.find("\"Password\":\"****\""), std::string::npos);
  EXPECT_NE(out.find("\"Token\":\"****\""), std::string::npos);
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(out.find(kPassword), std::string::npos) << out;
}

// An account text that reads like the start of a password member, and a
// password holding a quote: a scan of the text once took the account's
// quotes for the member's and logged the rest of the password.
TEST_F(BoxOpening, APasswordAfterAnAccountThatLooksLikeAMembersStartIsNeverLogged) {
  console_page page("/openbox");
  page.frame();
  page.send(std::string(R"({"action":"gettoken","data":{"SerialNo":")") + kDevice + R"("}})");
  EXPECT_TRUE(device_received(command("GetToken", page.key)));
  page.frame();

  // As JSON texts: the account "Password":" and the password x"QfzLeakPw5.
  page.send(
      R"({"action":"openbox","data":{"Account":"\"Password\":\"","Password":"x\"QfzLeakPw5","MSubtype":"0"}})");
  expect_step(page, "openbox", "Device Open Box succeed");

  const std::string out = link_->harness().daemon_stdout();
  EXPECT_NE(out.find("read websocket data: "), std::string::npos);
  EXPECT_NE(out.find("\"Password\":\"****\""), std::string::npos) << out;
  EXPECT_EQ(out.find("QfzLeakPw5"), std::string::npos) << out;
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
}

}  // namespace
}  // namespace quenlix::test
