// The end of a heartbeat cycle, driven through its function against a real
// broker: a restart when the link has ended, a heartbeat (which comes back
// to the daemon) when it is linked, nothing while it is still connecting.
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "devicelink/heartbeat.h"
#include "devicelink/mqtt_link.h"
#include "link_test_support.h"

namespace quenlix::test {
namespace {

constexpr const char* kAddress = "127.0.0.1:1883";
const std::string kStartLine =
    "Starting MQTT Client connect 127.0.0.1:1883 (clientid:Vant2000122334455)";

class HeartbeatCycle : public testing::Test {
 protected:
  void SetUp() override {
    handled_messages::clear();
    set_mqtt_message_handler(&handled_messages::handler);
  }
  void TearDown() override {
    EXPECT_TRUE(stop_link(link_record()));
    if (HasFailure()) std::cerr << "link log:\n" << log_.text();
  }

  // Starts the link and waits until both subscriptions are acknowledged.
  bool bring_up(mqtt_option& record) {
    return mqtt_client(&record) == 0 && wait_until([&] { return record.connection.load(); }) &&
           log_.wait_prefix("mqtt Subscription acknowledged (msg_id: ", 2);
  }

  daemon_harness broker_{broker_only()};
  captured_log log_;
  const std::string heartbeat_ = heartbeat_text(kSerial);
};

TEST_F(HeartbeatCycle, EndedLinkIsRestarted) {
  mqtt_option& record = fresh_link_record(kAddress, kSerial);
  record.exit_status = -1;  // a link thread has run and ended
  heartbeat_cycle_end(record, heartbeat_);
  EXPECT_EQ(log_.count(kStartLine), 1);
  EXPECT_TRUE(wait_until([&] { return record.connection.load(); }));
  EXPECT_EQ(record.exit_status, 0);
}

TEST_F(HeartbeatCycle, LinkedCyclePublishesTheHeartbeatWhichComesBack) {
  mqtt_option& record = fresh_link_record(kAddress, kSerial);
  ASSERT_TRUE(bring_up(record));
  heartbeat_cycle_end(record, heartbeat_);
  ASSERT_TRUE(wait_until([] { return !handled_messages::copy().empty(); }));
  const auto first = handled_messages::copy().front();
  EXPECT_EQ(first.first, kSerial);
  EXPECT_EQ(first.second, R"({"action":"heartbeat","data":{"SerialNo":"2000122334455"}})");
  EXPECT_EQ(log_.count(kStartLine), 1);
  EXPECT_TRUE(log_.wait_prefix("mqtt Message publishing acknowledged (msg_id: "));
}

// A thread that runs but has no acknowledged subscription yet: no restart,
// and no heartbeat. The marker published once the link is usable again is
// the first message that comes back, so nothing went out before it.
TEST_F(HeartbeatCycle, ConnectingLinkGetsNeitherHeartbeatNorRestart) {
  mqtt_option& record = fresh_link_record(kAddress, kSerial);
  ASSERT_TRUE(bring_up(record));
  record.connection = false;  // as between the connect and the first SUBACK
  heartbeat_cycle_end(record, heartbeat_);
  EXPECT_EQ(log_.count(kStartLine), 1);
  EXPECT_EQ(record.state, 2);

  record.connection = true;
  ASSERT_TRUE(mqtt_publish(kSerial, "marker"));
  ASSERT_TRUE(wait_until([] { return !handled_messages::copy().empty(); }));
  EXPECT_EQ(handled_messages::copy().front().second, "marker");
}

// The record of a link whose thread has just started: nothing happens.
TEST_F(HeartbeatCycle, StartingThreadIsLeftAlone) {
  mqtt_option& record = fresh_link_record(kAddress, kSerial);
  record.state = 2;
  heartbeat_cycle_end(record, heartbeat_);
  EXPECT_EQ(record.state, 2);
  EXPECT_EQ(record.exit_status, 0);
  EXPECT_TRUE(log_.lines().empty());
  record.state = 0;  // no thread to stop
}

}  // namespace
}  // namespace quenlix::test
