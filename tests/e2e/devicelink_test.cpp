// The device commands of the REST API with the real daemon, a real broker and
// the device simulator as the device: the round trip of a parked request, the
// answers given at once, the link status, and a broker that goes away and
// comes back.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

constexpr const char* kDevice = "2000155667788";  // the simulated device

// A request parameter as the fleet's tools make it: TEA, Base64, URL-encoded.
std::string enciphered(const std::string& plain) {
  ini_init("/nonexistent/quenlix.ini");  // the deployment's default cipher settings
  return url_encode(TeaEncrypt(plain).value());
}

// A GET on `connection` that leaves the connection open.
void send_get(http_connection& connection, const std::string& target) {
  connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

class DeviceCommands : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(link_.start({"--serial", kDevice})); }
  void TearDown() override {
    EXPECT_TRUE(link_.harness().daemon().running());
    EXPECT_EQ(link_.harness().daemon_stderr(), "");
  }

  std::string get(const std::string& target) {
    auto reply = http_get(target);
    return reply ? reply->body : "<no reply>";
  }

  linked_daemon link_;
};

// A request that waits for its device: the path, the command it publishes,
// the simulator's answer text and the action name of the reply.
struct parked_row {
  const char* path;
  const char* command;
  const char* answer_text;
  const char* action;
};

class ParkedDeviceCommand : public DeviceCommands,
                            public testing::WithParamInterface<parked_row> {};

TEST_P(ParkedDeviceCommand, ReachesTheDeviceAndAnswersWithItsTextThenCloses) {
  const parked_row& row = GetParam();
  http_connection caller;
  const std::string key = caller.client_key();
  send_get(caller, std::string(row.path) + "?SerialNo=" + enciphered(kDevice));

  const std::string command = std::string("{\"action\":\"") + row.command +
                              "\",\"data\":{\"SerialNo\":\"" + kDaemonSerial +
                              "\",\"TimeStamp\":\"" + key + "\",\"restful\":\"1\"}}";
  EXPECT_TRUE(link_.wait_for_sim(std::string("recv ") + kDevice + " " + command + "\n"))
      << link_.sim_log();

  auto reply = caller.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply->body, std::string("{\"success\":true,\"data\":\"") + row.answer_text +
                             "\",\"action\":\"" + row.action + "\"}");
  EXPECT_TRUE(caller.closed_by_peer());
  EXPECT_TRUE(link_.harness().wait_for_stdout("Delete restful_hashmap [key:" + key + "]\n"))
      << link_.harness().daemon_stdout();
  EXPECT_NE(link_.harness().daemon_stdout().find(std::string("MQTT [") + kDevice + "] ==> " +
                                                 command + "\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rest, ParkedDeviceCommand,
    testing::Values(parked_row{"/api/v1/DeviceReboot", "reboot", "Reboot OK", "DeviceReboot"},
                    parked_row{"/api/v1/DeviceALive", "Alive", "Alive OK", "DeviceALive"},
                    parked_row{"/api/v1/reNewTutkUid", "renewuid", "UID ReNew OK",
                               "reNewTutkUid"}),
    [](const auto& info) { return std::string(info.param.action); });

TEST_F(DeviceCommands, SerialNoMissingOrUndecodableIsAnsweredAtOnce) {
  struct row {
    std::string target;
    std::string body;
  };
  const std::vector<row> rows = {
      {"/api/v1/DeviceReboot",
       R"({"success":false,"data":"SerialNo content error","action":"DeviceReboot"})"},
      {"/api/v1/DeviceReboot?SerialNo=",
       R"({"success":false,"data":"SerialNo content error","action":"DeviceReboot"})"},
      {"/api/v1/DeviceReboot?SerialNo=notbase64%21%21",
       R"({"success":false,"data":"SerialNo decode fail","action":"DeviceReboot"})"},
      {"/api/v1/DeviceALive?SerialNo=" + url_encode(kDevice),
       R"({"success":false,"data":"SerialNo decode fail","action":"DeviceALive"})"},
      {"/api/v1/reNewTutkUid",
       R"({"success":false,"data":"SerialNo content error","action":"reNewTutkUid"})"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(get(r.target), r.body) << r.target;
  }
  // Nothing of it went to the device.
  EXPECT_EQ(link_.sim_log().find(std::string("recv ") + kDevice), std::string::npos)
      << link_.sim_log();
}

TEST_F(DeviceCommands, RestoreIsAnsweredAtOnceAndItsCommandReachesTheDevice) {
  EXPECT_EQ(get("/api/v1/DeviceDBrestoreFile?SerialNo=" + enciphered(kDevice) +
                "&CID=" + enciphered("C42") + "&File=" + enciphered("backup_1.zip")),
            R"({"success":true,"data":"Notification device Restore DB succeeded",)"
            R"("action":"DeviceDBrestoreFile"})");
  EXPECT_TRUE(link_.wait_for_sim(std::string("recv ") + kDevice +
                                 " {\"action\":\"DBrestoreFile\",\"data\":{\"SerialNo\":\"" +
                                 kDaemonSerial +
                                 "\",\"file\":\"C42/backup_1.zip\",\"TimeStamp\":\"127.0.0.1:"
                                 "123456\"}}\n"))
      << link_.sim_log();
  // The device's answer names a key nobody can hold: it is dropped.
  EXPECT_TRUE(link_.wait_for_sim(std::string("send ") + kDaemonSerial));
  EXPECT_EQ(get("/api/v1/DeviceDBrestoreFile?SerialNo=" + enciphered(kDevice)),
            R"({"success":false,"data":"Data content error","action":"DeviceDBrestoreFile"})");
  EXPECT_EQ(get("/api/v1/DeviceDBrestoreFile?SerialNo=" + enciphered(kDevice) +
                "&CID=C42&File=" + enciphered("backup_1.zip")),
            R"({"success":false,"data":"SerialNo/CID/File decode fail",)"
            R"("action":"DeviceDBrestoreFile"})");
}

TEST_F(DeviceCommands, AliveStatusIsEmptyBeforeAnyHeartbeat) {
  EXPECT_EQ(get("/api/v1/mqttalivestat"),
            R"({"success":true,"data":"","timestamp":"","aliveCnt":"0","action":"mqttAliveStat"})");
}

// The status of GET /healthz.
int health_status() {
  const auto reply = http_get("/healthz");
  if (!reply) return 0;
  return std::atoi(reply->status_line.substr(9, 3).c_str());
}

// The one test that waits for a real heartbeat cycle (60 s, the heartbeat
// thread's own timing): the link comes back after the broker did.
TEST(BrokerRestart, LinkIsRestoredByTheNextHeartbeatCycleAndCommandsFlowAgain) {
  constexpr const char* kAddress = "127.0.0.1:1884";
  own_broker broker;
  ASSERT_TRUE(broker.start());
  harness_options options;
  options.broker = false;
  options.quenlix_ini = std::string("[mqtt]\nMqttServer=") + kAddress + "\n";
  linked_daemon link(options);
  ASSERT_TRUE(link.start({"--serial", kDevice}, kAddress));
  daemon_harness& daemon = link.harness();
  const std::string start_line = std::string("Starting MQTT Client connect ") + kAddress +
                                 " (clientid:Vant" + kDaemonSerial + ")\n";
  EXPECT_EQ(count_of(daemon.daemon_stdout(), start_line), 1u);
  EXPECT_EQ(health_status(), 200);

  broker.stop();
  EXPECT_TRUE(daemon.wait_for_stdout("mqtt Connection closed\n"));
  // Down while the link is: a supervisor sees it from outside.
  EXPECT_EQ(health_status(), 503);
  EXPECT_TRUE(daemon.wait_for_stdout(std::string("Exit MQTT Client connect ") + kAddress + "\n"))
      << daemon.daemon_stdout();
  ASSERT_TRUE(broker.start());

  // One cycle at most, with room for a loaded machine.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string out = daemon.daemon_stdout();
        return count_of(out, start_line) >= 2 && count_of(out, kSubscribed) >= 4;
      },
      std::chrono::seconds(90)))
      << daemon.daemon_stdout();
  const std::string out = daemon.daemon_stdout();
  EXPECT_LT(out.find("mqtt Connection closed\n"), out.rfind(start_line));
  EXPECT_EQ(health_status(), 200);

  // The simulator restores its own link; then a command goes through again.
  ASSERT_TRUE(wait_until([&] {
    return count_of(link.sim_log(), std::string("subscribed ") + kDevice + "\n") >= 2;
  })) << link.sim_log();
  http_connection caller;
  send_get(caller, "/api/v1/DeviceReboot?SerialNo=" + enciphered(kDevice));
  auto reply = caller.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})");
  EXPECT_TRUE(daemon.daemon().running());
  EXPECT_EQ(daemon.daemon_stderr(), "");
}

}  // namespace
}  // namespace quenlix::test
