// [System] DeviceAnswerTimeout with the real daemon, a real broker and the
// device simulator: a silent device's caller is answered "device did not
// answer" and closed, a late answer is dropped, a link that is down is said
// at once, console pages get the same notices, and without the setting a
// request waits for its device however long it takes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_client.h"
#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

constexpr const char* kAnswering = "2000155667788";  // answers every command
constexpr const char* kSilent = "2000155660000";     // receives, never answers
constexpr const char* kNoAnswer = "{\"action\":\"showoutput\",\"text\":\"device did not answer\"}";
constexpr const char* kLinkDown = "{\"action\":\"showoutput\",\"text\":\"device link down\"}";

// The serial number as a REST request carries it: TEA, Base64, URL-encoded.
std::string serial_param(const std::string& plain) {
  ini_init("/nonexistent/quenlix.ini");  // the deployment's default cipher settings
  return url_encode(TeaEncrypt(plain).value());
}

std::string reboot_target(const std::string& device) {
  return "/api/v1/DeviceReboot?SerialNo=" + serial_param(device);
}

// A keep-alive GET on `connection`.
void request(http_connection& connection, const std::string& target) {
  connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// A device's answer to a REST command, as the device would publish it.
std::string rest_answer(const std::string& key, const std::string& text) {
  return "{\"action\":\"showoutput\",\"data\":{\"text\":\"" + text + "\",\"TimeStamp\":\"" + key +
         "\",\"restful\":\"1\"}}";
}

harness_options with_ini(const std::string& ini) {
  harness_options options;
  options.quenlix_ini = ini;
  return options;
}

class AnswerTimeout : public testing::Test {
 protected:
  AnswerTimeout() : link_(with_ini("[System]\nDeviceAnswerTimeout=2\n")) {}
  void SetUp() override {
    ASSERT_TRUE(link_.start({"--serial", kAnswering, "--serial", kSilent, "--silent"}));
  }
  void TearDown() override {
    EXPECT_TRUE(link_.harness().daemon().running());
    EXPECT_EQ(link_.harness().daemon_stderr(), "");
  }

  bool sim_received(const std::string& device, const std::string& action) {
    return link_.wait_for_sim("recv " + device + " {\"action\":\"" + action + "\"");
  }

  linked_daemon link_;
};

TEST_F(AnswerTimeout, SilentDeviceIsAnsweredDeviceDidNotAnswerAndALateAnswerIsDropped) {
  http_connection caller;
  const std::string key = caller.client_key();
  request(caller, reboot_target(kSilent));
  ASSERT_TRUE(sim_received(kSilent, "reboot")) << link_.sim_log();

  // About two seconds later; the wait is the daemon's, the test only waits
  // for the reply.
  const auto reply = caller.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->body,
            R"({"success":false,"data":"device did not answer","action":"DeviceReboot"})");
  EXPECT_TRUE(caller.closed_by_peer()) << "closed as after a device answer";
  daemon_harness& daemon = link_.harness();
  EXPECT_TRUE(daemon.wait_for_stdout("Delete restful_hashmap [key:" + key + "]\n"));

  // The device answers after all: nothing is written, the answer is logged
  // as dropped.
  broker_client device({"2000199999999"});
  ASSERT_TRUE(device.wait_subscribed());
  ASSERT_TRUE(device.publish(kDaemonSerial, rest_answer(key, "Reboot OK")));
  EXPECT_TRUE(daemon.wait_for_stdout("Device answer dropped, no request waits [key:" + key + "]\n"))
      << daemon.daemon_stdout();
  EXPECT_EQ(daemon.daemon_stdout().find("Reboot OK"), std::string::npos);
}

TEST_F(AnswerTimeout, DeviceThatAnswersInTimeIsAnsweredAsAlways) {
  http_connection caller;
  request(caller, reboot_target(kAnswering));
  const auto reply = caller.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})");
  EXPECT_TRUE(caller.closed_by_peer());
}

TEST_F(AnswerTimeout, ConsolePageIsToldWhenItsDeviceDoesNotAnswer) {
  console_page page("/fileupload");
  ASSERT_NE(page.frame(), "<no frame>");  // the greeting
  page.send(std::string("{\"action\":\"reboot\",\"SerialNo\":\"") + kAnswering + "\"}");
  const std::string answered = page.frame();
  EXPECT_NE(answered.find("Reboot OK"), std::string::npos) << answered;

  page.send(std::string("{\"action\":\"reboot\",\"SerialNo\":\"") + kSilent + "\"}");
  ASSERT_TRUE(sim_received(kSilent, "reboot")) << link_.sim_log();
  EXPECT_EQ(page.frame(), kNoAnswer);
}

// The link is down: REST callers and console pages are told at once, and
// the health page says so.
TEST(AnswerTimeoutLinkDown, CommandsAreAnsweredDeviceLinkDownAtOnce) {
  constexpr const char* kAddress = "127.0.0.1:1884";
  own_broker broker;
  ASSERT_TRUE(broker.start());
  harness_options options = with_ini(std::string("[mqtt]\nMqttServer=") + kAddress +
                                     "\n[System]\nDeviceAnswerTimeout=2\n");
  options.broker = false;
  linked_daemon link(options);
  ASSERT_TRUE(link.start({"--serial", kAnswering}, kAddress));
  daemon_harness& daemon = link.harness();
  console_page page("/fileupload");
  ASSERT_NE(page.frame(), "<no frame>");

  broker.stop();
  ASSERT_TRUE(daemon.wait_for_stdout("mqtt Connection closed\n"));

  struct row {
    std::string target;
    const char* body;
  };
  const std::string device = "?SerialNo=" + serial_param(kAnswering);
  const std::vector<row> rows = {
      {"/api/v1/DeviceReboot" + device,
       R"({"success":false,"data":"device link down","action":"DeviceReboot"})"},
      {"/api/v1/DeviceALive" + device,
       R"({"success":false,"data":"device link down","action":"DeviceALive"})"},
      {"/api/v1/reNewTutkUid" + device,
       R"({"success":false,"data":"device link down","action":"reNewTutkUid"})"},
      {"/api/v1/DeviceDBrestoreFile" + device + "&CID=" + serial_param("C42") +
           "&File=" + serial_param("localcms_1.zip"),
       R"({"success":false,"data":"device link down","action":"DeviceDBrestoreFile"})"},
  };
  for (const row& r : rows) {
    http_connection caller;
    request(caller, r.target);
    const auto reply = caller.read_reply();
    ASSERT_TRUE(reply) << r.target;
    EXPECT_EQ(reply->body, r.body);
    // An ordinary failure: nothing was parked, the connection stays usable.
    request(caller, "/api/v1/teaEncode?data=1");
    EXPECT_TRUE(caller.read_reply()) << r.target;
  }
  EXPECT_EQ(daemon.daemon_stdout().find("Insert restful_hashmap"), std::string::npos);

  page.send(std::string("{\"action\":\"reboot\",\"SerialNo\":\"") + kAnswering + "\"}");
  EXPECT_EQ(page.frame(), kLinkDown);
  // A command with a notice of its own says the link is down instead.
  page.send(std::string("{\"action\":\"getSystem\",\"data\":{\"id\":\"") + kAnswering +
            "\",\"mac\":\"00:11:22:33:44:01\"}}");
  EXPECT_EQ(page.frame(), kLinkDown);

  const auto health = http_get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(health->body.find("\"link\":\"down\""), std::string::npos) << health->body;
  EXPECT_TRUE(daemon.daemon().running());
  EXPECT_EQ(daemon.daemon_stderr(), "");
}

// Without the setting a request waits for its device as long as it takes:
// longer than any timeout above, and still answered when the answer comes.
TEST(AnswerTimeoutUnset, RequestStaysParkedUntilItsDeviceAnswers) {
  linked_daemon link;
  ASSERT_TRUE(link.start({"--serial", kSilent, "--silent"}));
  http_connection caller;
  const std::string key = caller.client_key();
  request(caller, reboot_target(kSilent));
  ASSERT_TRUE(link.wait_for_sim(std::string("recv ") + kSilent)) << link.sim_log();

  EXPECT_TRUE(caller.quiet_for(std::chrono::seconds(3)));

  broker_client device({"2000199999999"});
  ASSERT_TRUE(device.wait_subscribed());
  ASSERT_TRUE(device.publish(kDaemonSerial, rest_answer(key, "Reboot OK")));
  const auto reply = caller.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})");
  EXPECT_TRUE(link.harness().daemon().running());
}

}  // namespace
}  // namespace quenlix::test
