// The link's record, the refusals of mqtt_client and mqtt_publish that need
// no broker, and the heartbeat text.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "devicelink/heartbeat.h"
#include "devicelink/mqtt_link.h"

namespace {

mqtt_option& record() {
  static mqtt_option instance{};
  return instance;
}

TEST(LinkRecord, InitFillsAddressClientIdAndBothTopics) {
  mqtt_option& r = record();
  std::memset(r.topics, 'x', sizeof r.topics);  // whatever an earlier run left
  r.state = 2;
  r.exit_status = -1;
  r.connection = true;
  r.stop_request = 1;
  mqtt_option_init(r, "127.0.0.1:1883", "2000122334455");
  EXPECT_STREQ(r.server_address, "127.0.0.1:1883");
  EXPECT_STREQ(r.client_id, "Vant2000122334455");
  EXPECT_STREQ(r.user_name, "");
  EXPECT_STREQ(r.password, "");
  EXPECT_STREQ(r.topics[0], "2000122334455");
  EXPECT_STREQ(r.topics[1], "2000100000000");
  for (int i = 2; i < 8; ++i) EXPECT_STREQ(r.topics[i], "") << "topic " << i;
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(r.connection);
  EXPECT_EQ(r.stop_request, 0);
}

TEST(LinkRecord, OverlongValuesAreCutAndStayTerminated) {
  mqtt_option& r = record();
  const std::string address(300, 'a');
  mqtt_option_init(r, address.c_str(), "20001223344556677889900");
  EXPECT_EQ(std::strlen(r.server_address), sizeof r.server_address - 1);
  EXPECT_EQ(std::strlen(r.client_id), sizeof r.client_id - 1);
  EXPECT_EQ(std::strlen(r.topics[0]), sizeof r.topics[0] - 1);
}

// A thread exists (2) or is being started (1): nothing new is started, and
// the state is left to that thread.
TEST(LinkRecord, MqttClientRefusesWhileAThreadExistsOrStarts) {
  for (const int32_t state : {1, 2}) {
    SCOPED_TRACE("state " + std::to_string(state));
    mqtt_option& r = record();
    mqtt_option_init(r, "127.0.0.1:1883", "2000122334455");
    r.state = state;
    EXPECT_EQ(mqtt_client(&r), -1);
    EXPECT_EQ(r.state, state);
    EXPECT_EQ(r.exit_status, 0);
  }
}

TEST(LinkRecord, PublishWithoutALinkSendsNothing) {
  mqtt_option& r = record();
  mqtt_option_init(r, "127.0.0.1:1883", "2000122334455");
  mqtt_option* previous = mqtt_var;
  mqtt_var = &r;
  EXPECT_FALSE(mqtt_link_usable());
  EXPECT_FALSE(mqtt_publish("2000155667788", "{}"));
  EXPECT_FALSE(mqtt_publish("", "{}"));
  // A record claiming a connection that no MQTT thread holds is not usable
  // for publishing either.
  r.connection = true;
  EXPECT_FALSE(mqtt_publish("2000155667788", "{}"));
  mqtt_var = nullptr;
  EXPECT_FALSE(mqtt_link_usable());
  EXPECT_FALSE(mqtt_publish("2000155667788", "{}"));
  mqtt_var = previous;
}

TEST(Heartbeat, TextNamesTheDaemonsSerialNumber) {
  EXPECT_EQ(heartbeat_text("2000122334455"),
            R"({"action":"heartbeat","data":{"SerialNo":"2000122334455"}})");
}

}  // namespace
