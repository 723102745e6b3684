// The daemon's own pages outside "/api/v1" with the real daemon, a broker and
// the device simulator: GET /healthz and GET /metrics, which promtool must
// accept and whose counters move with the commands and relays of the test.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cipher/cipher.h"
#include "daemon_harness.h"
#include "devicelink_fixture.h"
#include "http_client.h"
#include "runtime/config.h"
#include "url_text.h"

namespace quenlix::test {
namespace {

constexpr const char* kDevice = "2000155667788";

std::string serial_param(const std::string& plain) {
  ini_init("/nonexistent/quenlix.ini");  // the deployment's default cipher settings
  return url_encode(TeaEncrypt(plain).value());
}

// The value of the sample `series` (name and labels as exposed), or nullopt.
std::optional<double> sample(const std::string& exposition, const std::string& series) {
  const std::string line_start = series + " ";
  for (std::size_t at = 0; at < exposition.size();) {
    const std::size_t end = exposition.find('\n', at);
    const std::string line = exposition.substr(at, end - at);
    if (line.starts_with(line_start)) return std::strtod(line.c_str() + line_start.size(), nullptr);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

class Probes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link_.start({"--heartbeat-every", "1", "--serial", kDevice}));
  }
  void TearDown() override {
    EXPECT_TRUE(link_.harness().daemon().running());
    EXPECT_EQ(link_.harness().daemon_stderr(), "");
  }

  std::string metrics() {
    const auto reply = http_get("/metrics");
    if (!reply) return "<no reply>";
    EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return reply->body;
  }

  // promtool's verdict on `exposition`; its complaints go to the test log.
  bool promtool_accepts(const std::string& exposition) {
    const std::string input = scratch_.file("metrics.txt");
    const std::string output = scratch_.file("promtool.out");
    write_text(input, exposition);
    const int status = run_command(
        {"/bin/sh", "-c", "promtool check metrics < '" + input + "' > '" + output + "' 2>&1"});
    if (status != 0) ADD_FAILURE() << read_text(output) << "\n" << exposition;
    return status == 0;
  }

  linked_daemon link_;
  scratch_dir scratch_;
};

TEST_F(Probes, HealthIsOkWhileLinkedAndItsCallsLogNothing) {
  daemon_harness& daemon = link_.harness();
  http_connection probe;
  const std::string key = probe.client_key();
  probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto reply = probe.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_TRUE(reply->body.starts_with(R"({"link":"connected","database":"ok","uptime":)"))
      << reply->body;
  EXPECT_TRUE(reply->body.ends_with("}"));
  // Keep-alive: a supervisor may poll on one connection.
  probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto again = probe.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status_line, "HTTP/1.1 200 OK");
  EXPECT_TRUE(probe.closed_by_peer());

  // Another client's close is logged; by then the probe's would be too.
  http_connection other;
  const std::string other_key = other.client_key();
  other.send("GET /api/v1/teaEncode?data=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(other.read_reply());
  ASSERT_TRUE(daemon.wait_for_stdout("Restful close [key:" + other_key + "]\n"));
  EXPECT_EQ(daemon.daemon_stdout().find(key), std::string::npos) << daemon.daemon_stdout();

  const auto post = http_exchange("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(post->header("Allow"), "GET, HEAD");
}

TEST_F(Probes, MetricsPassPromtoolAndTheirCountersMoveWithCommandsAndRelays) {
  const std::string before = metrics();
  ASSERT_TRUE(promtool_accepts(before));
  EXPECT_EQ(sample(before, "quenlix_device_link_up"), 1);
  EXPECT_EQ(sample(before, "quenlix_devices"), 0);
  EXPECT_EQ(sample(before, "quenlix_parked_requests"), 0);
  EXPECT_EQ(sample(before, R"(quenlix_device_messages_relayed_total{to="rest"})"), 0);
  EXPECT_EQ(sample(before, R"(quenlix_device_messages_relayed_total{to="console"})"), 0);
  EXPECT_EQ(
      sample(before, R"(quenlix_rest_calls_total{function="DeviceReboot",outcome="success"})"),
      std::nullopt);

  // A REST command answered by its device, a failing call, a console page's
  // command relayed back to it.
  const auto reboot = http_get("/api/v1/DeviceReboot?SerialNo=" + serial_param(kDevice));
  ASSERT_TRUE(reboot);
  EXPECT_EQ(reboot->body, R"({"success":true,"data":"Reboot OK","action":"DeviceReboot"})");
  ASSERT_TRUE(http_get("/api/v1/DeviceReboot"));
  console_page page("/getuidlist");
  ASSERT_NE(page.frame(), "<no frame>");
  page.send(std::string("{\"action\":\"reboot\",\"SerialNo\":\"") + kDevice + "\"}");
  EXPECT_NE(page.frame().find("Reboot OK"), std::string::npos);
  // A fleet heartbeat from the simulator.
  ASSERT_TRUE(link_.wait_for_sim("send 2000100000000"));

  std::string after;
  ASSERT_TRUE(wait_until([&] {
    after = metrics();
    return sample(after, "quenlix_fleet_heartbeat_age_seconds").has_value();
  })) << after;
  ASSERT_TRUE(promtool_accepts(after));
  EXPECT_EQ(sample(after, R"(quenlix_rest_calls_total{function="DeviceReboot",outcome="success"})"),
            1);
  EXPECT_EQ(sample(after, R"(quenlix_rest_calls_total{function="DeviceReboot",outcome="failure"})"),
            1);
  EXPECT_EQ(sample(after, R"(quenlix_device_messages_relayed_total{to="rest"})"), 1);
  EXPECT_EQ(sample(after, R"(quenlix_device_messages_relayed_total{to="console"})"), 1);
  EXPECT_EQ(sample(after, R"(quenlix_console_clients{route="/getuidlist"})"), 1);
  EXPECT_GE(*sample(after, "quenlix_fleet_heartbeat_age_seconds"), 0);
  EXPECT_EQ(sample(after, "quenlix_parked_requests"), 0);
}

// The device count follows the table's changes, counted off the main
// thread: the page shows it once the count after the change is made.
TEST_F(Probes, TheDeviceCountFollowsImportsAndDeletes) {
  ASSERT_EQ(sample(metrics(), "quenlix_devices"), 0);
  write_text(link_.harness().workdir() / "fleet.ini",
             "[2000100000001]\n00:11:22:33:44:01=UIDPROBE000000000001\n"
             "00:11:22:33:44:02=UIDPROBE000000000002\n"
             "[2000100000003]\n00:11:22:33:44:03=UIDPROBE000000000003\n");
  const auto imported = http_get("/api/v1/batchUpdatelicense?FileName=fleet.ini");
  ASSERT_TRUE(imported && imported->body.find("\"success\":true") != std::string::npos);
  EXPECT_TRUE(wait_until([&] { return sample(metrics(), "quenlix_devices") == 3; }))
      << metrics();

  const auto deleted =
      http_get("/api/v1/licenseDelete?SerialNo=2000100000001&MAC=00:11:22:33:44:02");
  ASSERT_TRUE(deleted && deleted->body.find("successfully deleted") != std::string::npos);
  EXPECT_TRUE(wait_until([&] { return sample(metrics(), "quenlix_devices") == 2; }))
      << metrics();
}

}  // namespace
}  // namespace quenlix::test
