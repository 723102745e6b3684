// The daemon's one link to the MQTT broker: the option record, the MQTT
// thread that holds the connection (on libmosquitto), and the publish every
// other module sends device commands with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

// The link's settings and state; one instance for the process (mqtt_var).
struct mqtt_option {
  char server_address[256];          // "host:port", from the settings
  std::atomic<int32_t> state{0};     // 0 no thread, 1 starting, 2 running
  std::atomic<int32_t> exit_status{0};   // -1 once the thread has ended
  std::atomic<bool> connection{false};   // usable: set at SUBACK, cleared at close
  char client_id[24];                // "Vant" + the daemon's serial number
  char user_name[128];               // sent in CONNECT, with the password; empty by default
  char password[128];                // never logged
  char topics[8][16];                // subscriptions, up to the first empty entry
  std::atomic<int32_t> stop_request{0};  // 1 ends the MQTT thread's loop
  // TLS to the broker when ca_file is not empty: the broker's certificate
  // must chain to it and name the host connected to. cert_file and key_file
  // (both or neither) are the daemon's own certificate for a broker that
  // asks for one.
  char ca_file[256];
  char cert_file[256];
  char key_file[256];
};

// The link of the running daemon.
extern mqtt_option* mqtt_var;

// Fills `record` for the daemon: broker address from the settings, client id
// and topics from the serial number. State 0, no connection.
void mqtt_option_init(mqtt_option& record, const char* server_address, const char* serial_no);

// Sets what the broker may ask of the daemon (before the link starts): a
// user name and password for CONNECT (empty: both sent empty, as by
// default), and TLS when `ca_file` is not empty. Values are cut to the
// record's fields.
void mqtt_option_credentials(mqtt_option& record, const char* user_name, const char* password,
                             const char* ca_file, const char* cert_file, const char* key_file);

// Starts the MQTT thread for `record` and returns once it runs: 0, or -1
// when a thread exists or is starting. Ends the process with status -1 when
// no thread can be created.
int mqtt_client(mqtt_option* record);

// The MQTT thread's body: connect, poll every 1000 ms until stop_request,
// then end with exit_status -1. An address without a port, or TLS files the
// library refuses, leave the link dead for good.
void mqtt_client_thread(mqtt_option* record);

// Publishes `text` on `topic` (QoS 0, no retain) when the link is usable and
// the topic is not empty. True when handed to the broker connection. Any
// thread may call it: one link lock serialises every publish with the MQTT
// thread's end of the connection.
bool mqtt_publish(std::string_view topic, std::string_view text);

// True while the link is usable (mqtt_var's connection is set).
bool mqtt_link_usable();

// Where incoming messages go; called on the MQTT thread for every PUBLISH.
// Set once before the first mqtt_client call.
using mqtt_message_handler = void (*)(std::string_view topic, std::string_view payload);
void set_mqtt_message_handler(mqtt_message_handler handler);
