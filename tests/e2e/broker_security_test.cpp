// The daemon against a broker that knows who it is: TLS with a certificate
// the test's own CA signed (made with the openssl CLI), a password file and
// an ACL. The daemon connects with its credentials; a client without them
// cannot take the daemon's client identifier and drop its link.
#include <mosquitto.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// The harness gives eth0 the MAC 00:11:22:33:44:55: the daemon's serial
// number, topic and client identifier follow from it.
constexpr const char* kDaemonTopic = "2000122334455";
constexpr const char* kDaemonClientId = "Vant2000122334455";
constexpr const char* kDaemonUser = "quenlix";
constexpr const char* kDaemonPassword = "Daemon-Pw-7781";
constexpr const char* kDeviceUser = "2000100000001";  // a device's user is its serial number
constexpr const char* kDevicePassword = "Device-Pw-1234";
constexpr unsigned short kTlsPort = 8883;

// The broker's access list: the daemon reads its own topics and commands
// every device; a device reads its own topic and answers on the daemon's.
constexpr const char* kAcl =
    "user quenlix\n"
    "topic read 2000122334455\n"
    "topic read 2000100000000\n"
    "topic write #\n"
    "pattern read %u\n"
    "pattern write 2000122334455\n";

struct mosquitto_deleter {
  void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
};

// One connection to the broker over TLS, trusting `ca`: the broker's
// CONNACK code, or -1 when none came. With `publish_to` set, a connection
// that was accepted publishes `payload` there before it disconnects.
int connect_once(const fs::path& ca, const char* client_id, const char* user,
                 const char* password, const char* publish_to = nullptr,
                 const std::string& payload = {}) {
  struct outcome {
    int connack = -1;
    bool published = false;
  } result;
  std::unique_ptr<mosquitto, mosquitto_deleter> client(mosquitto_new(client_id, true, &result));
  if (!client) return -1;
  mosquitto* m = client.get();
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (user != nullptr) mosquitto_username_pw_set(m, user, password);
  if (mosquitto_tls_set(m, ca.c_str(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
    return -1;
  }
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int code) {
    static_cast<outcome*>(self)->connack = code;
  });
  mosquitto_publish_callback_set(
      m, [](mosquitto*, void* self, int) { static_cast<outcome*>(self)->published = true; });
  if (mosquitto_connect(m, "127.0.0.1", kTlsPort, 60) != MOSQ_ERR_SUCCESS) return -1;
  wait_until([&] {
    mosquitto_loop(m, 50, 1);
    return result.connack >= 0;
  });
  if (result.connack == 0 && publish_to != nullptr) {
    mosquitto_publish(m, nullptr, publish_to, static_cast<int>(payload.size()), payload.data(), 0,
                      false);
    wait_until([&] {
      mosquitto_loop(m, 50, 1);
      return result.published;
    });
  }
  mosquitto_disconnect(m);
  mosquitto_loop(m, 50, 1);
  return result.connack;
}

class SecuredBroker : public testing::Test {
 protected:
  static void SetUpTestSuite() { mosquitto_lib_init(); }

  void SetUp() override {
    const fs::path dir = files_.path();
    // A CA and a broker certificate for 127.0.0.1 signed by it.
    write_text(dir / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string in = "cd '" + dir.string() + "' && ";
    ASSERT_EQ(run_command({"sh", "-c",
                           in + "openssl req -x509 " + ec +
                               " -keyout ca.key -out ca.crt -days 2 -subj /CN=quenlix-test-ca"}),
              0);
    ASSERT_EQ(run_command({"sh", "-c",
                           in + "openssl req " + ec +
                               " -keyout broker.key -out broker.csr -subj /CN=127.0.0.1 && "
                               "openssl x509 -req -in broker.csr -CA ca.crt -CAkey ca.key "
                               "-CAcreateserial -out broker.crt -days 2 -extfile san.ext"}),
              0);
    ASSERT_EQ(run_command({"mosquitto_passwd", "-b", "-c", (dir / "passwd").string(), kDaemonUser,
                           kDaemonPassword}),
              0);
    ASSERT_EQ(run_command({"mosquitto_passwd", "-b", (dir / "passwd").string(), kDeviceUser,
                           kDevicePassword}),
              0);
    write_text(dir / "acl", kAcl);

    harness_options options;
    options.broker_port = kTlsPort;
    options.broker_config = "listener 8883 127.0.0.1\n"
                            "cafile " + (dir / "ca.crt").string() + "\n"
                            "certfile " + (dir / "broker.crt").string() + "\n"
                            "keyfile " + (dir / "broker.key").string() + "\n"
                            "allow_anonymous false\n"
                            "password_file " + (dir / "passwd").string() + "\n"
                            "acl_file " + (dir / "acl").string() + "\n"
                            "user root\n";
    options.quenlix_ini = std::string("[mqtt]\nMqttServer=127.0.0.1:8883\nMqttUser=") +
                          kDaemonUser + "\nMqttPassword=" + kDaemonPassword +
                          "\nMqttCaFile=" + (dir / "ca.crt").string() + "\n[System]\nMqttDebug=1\n";
    harness_ = std::make_unique<daemon_harness>(options);
    ASSERT_TRUE(harness_->start());
    ASSERT_TRUE(harness_->wait_for_stdout("mqtt Subscription acknowledged"))
        << harness_->daemon_stdout() << harness_->broker_output();
  }
  void TearDown() override {
    if (!harness_) return;
    EXPECT_TRUE(harness_->daemon().running());
    EXPECT_EQ(harness_->daemon_stderr(), "");
  }

  fs::path ca() const { return files_.path() / "ca.crt"; }

  // A device's message reaches the daemon: its link is up and subscribed.
  bool daemon_hears_a_device(const std::string& mark) {
    const std::string payload = "{\"action\":\"" + mark + "\",\"data\":{}}";
    if (connect_once(ca(), "device-1", kDeviceUser, kDevicePassword, kDaemonTopic, payload) != 0) {
      return false;
    }
    return harness_->wait_for_stdout("Got mqtt incoming message " + std::string(kDaemonTopic) +
                                     ": " + payload);
  }

  scratch_dir files_;  // certificates, password file, ACL
  std::unique_ptr<daemon_harness> harness_;
};

TEST_F(SecuredBroker, TheDaemonConnectsWithItsCredentialsOverTls) {
  const std::string broker = harness_->broker_output();
  EXPECT_NE(broker.find(std::string("as ") + kDaemonClientId), std::string::npos) << broker;
  EXPECT_NE(broker.find(std::string("u'") + kDaemonUser + "'"), std::string::npos) << broker;
  EXPECT_TRUE(daemon_hears_a_device("hello"));
  // The password is the broker's business only.
  EXPECT_EQ(harness_->daemon_stdout().find(kDaemonPassword), std::string::npos);
}

TEST_F(SecuredBroker, AClientWithoutTheDaemonsCredentialsCannotTakeItsClientIdentifier) {
  const struct {
    const char* what;
    const char* user;
    const char* password;
  } rogues[] = {
      {"no credentials", nullptr, nullptr},
      {"the daemon's user with a wrong password", kDaemonUser, "guess"},
      {"an unknown user", "rogue", "rogue"},
  };
  for (const auto& rogue : rogues) {
    SCOPED_TRACE(rogue.what);
    const int connack = connect_once(ca(), kDaemonClientId, rogue.user, rogue.password);
    // 4: bad user name or password, 5: not authorised.
    EXPECT_TRUE(connack == 4 || connack == 5) << connack;
  }
  EXPECT_TRUE(daemon_hears_a_device("after-the-rogues"));
  EXPECT_EQ(harness_->daemon_stdout().find("mqtt Connection closed"), std::string::npos)
      << harness_->daemon_stdout();
}

}  // namespace
}  // namespace quenlix::test
