// The broker link on libmosquitto. One MQTT thread per link run owns one
// mosquitto handle and drives it with mosquitto_loop; libmosquitto's
// callbacks stand for the connection events (CONNACK, SUBACK, PUBACK,
// PUBLISH, close). Other threads publish through mqtt_publish.
//
// Threads and the handle. Debian's libmosquitto (2.0.11 in bookworm) is
// built with threading: it links the pthread calls, and every handle guards
// its packet queues and message ids with mutexes of its own. Once
// mosquitto_threaded_set(m, true) tells it that a thread of ours runs the
// loop, mosquitto_publish from any other thread only queues the packet and
// wakes the loop through the handle's socket pair; the socket I/O and every
// callback stay on the MQTT thread (a message published from another thread
// is written, and reported to on_publish, by the MQTT thread). So a publish
// may run while the MQTT thread is inside mosquitto_loop, and the link lock
// is not held across the loop (that would stall publishers for a second).
// What the library cannot guard is the handle's own lifetime: the link lock
// is held around every mosquitto_publish and around the destruction of the
// handle, so a publisher that has found the handle finishes before it goes.
#include "devicelink/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/metrics.h"

namespace {

constexpr int kKeepAliveSeconds = 60;
constexpr int kLoopTimeoutMs = 1000;
constexpr auto kStartLook = std::chrono::milliseconds(50);
constexpr int kSubscribeQos = 0;
constexpr int kPublishQos = 0;
constexpr std::size_t kTopicCount = sizeof(mqtt_option::topics) / sizeof(mqtt_option::topics[0]);
constexpr std::size_t kTopicWidth = sizeof(mqtt_option::topics[0]);
// The longest payload an MQTT packet can carry, less room for the topic.
constexpr std::size_t kMaxPayload = 268435455 - 65536;
// The fixed second topic the daemon listens on ("20001" and a zero MAC).
constexpr const char* kSharedTopic = "2000100000000";

mqtt_option s_record{};

struct mosquitto_deleter {
  void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
};
using mosquitto_handle = std::unique_ptr<mosquitto, mosquitto_deleter>;

// The link lock: guards s_links and is held around every mosquitto_publish
// and every mosquitto_destroy of a registered handle.
std::mutex s_link_mutex;
// The handle of each record's running MQTT thread (the daemon has one
// record; tests may run more).
std::unordered_map<const mqtt_option*, mosquitto*> s_links;

std::atomic<mqtt_message_handler> s_message_handler{nullptr};

std::once_flag s_library_once;

// The MQTT thread's client, published to mqtt_publish for as long as it
// lives. close() (or the destructor) withdraws and destroys it under the
// link lock.
class link_client {
 public:
  link_client(mqtt_option& record, mosquitto_handle handle)
      : record_(record), handle_(std::move(handle)) {
    std::lock_guard lock(s_link_mutex);
    s_links[&record_] = handle_.get();
  }
  ~link_client() { close(); }
  link_client(const link_client&) = delete;
  link_client& operator=(const link_client&) = delete;

  mosquitto* get() const { return handle_.get(); }

  void close() {
    std::lock_guard lock(s_link_mutex);
    if (!handle_) return;
    s_links.erase(&record_);
    record_.connection = false;
    handle_.reset();  // closes the socket if it is still open
  }

 private:
  mqtt_option& record_;
  mosquitto_handle handle_;  // owned; destroyed only under the link lock
};

std::string_view topic_at(const mqtt_option& record, std::size_t index) {
  return {record.topics[index], strnlen(record.topics[index], kTopicWidth)};
}

// Copies `value` into a fixed text field, cut to fit.
template <std::size_t N>
void copy_field(char (&field)[N], std::string_view value) {
  const std::size_t length = std::min(value.size(), N - 1);
  std::memcpy(field, value.data(), length);
  std::memset(field + length, 0, N - length);
}

// The close event: the thread's loop ends after this poll, and nothing more
// is published on this connection.
void connection_closed(mqtt_option& record) {
  LOG_INFO("mqtt Connection closed\n");
  record.stop_request = 1;
  record.connection = false;
}

// CONNACK. The subscriptions are sent whatever the return code; after a
// refusal the loop ends after this poll anyway.
void on_connect(mosquitto* handle, void* user, int code) {
  auto& record = *static_cast<mqtt_option*>(user);
  if (code != 0) {
    LOG_INFO("mqtt Got mqtt connection error: %d\n", code);
    record.stop_request = 1;
  }
  for (std::size_t i = 0; i < kTopicCount; ++i) {
    const std::string topic(topic_at(record, i));
    if (topic.empty()) break;
    LOG_INFO("mqtt Subscribing to '%s'\n", topic.c_str());
    mosquitto_subscribe(handle, nullptr, topic.c_str(), kSubscribeQos);
  }
}

// Set once the link has been usable: each later time counts as a reconnection.
std::atomic<bool> s_was_usable{false};

// SUBACK: the first one makes the link usable.
void on_subscribe(mosquitto*, void* user, int message_id, int, const int*) {
  LOG_INFO("mqtt Subscription acknowledged (msg_id: %d)\n", message_id);
  if (!static_cast<mqtt_option*>(user)->connection.exchange(true) && s_was_usable.exchange(true)) {
    metric_count(metric::kLinkReconnections);
  }
}

// At QoS 0 libmosquitto reports each publish once it has been written.
void on_publish(mosquitto*, void*, int message_id) {
  LOG_INFO("mqtt Message publishing acknowledged (msg_id: %d)\n", message_id);
}

void on_disconnect(mosquitto*, void* user, int) {
  connection_closed(*static_cast<mqtt_option*>(user));
}

void on_message(mosquitto*, void*, const mosquitto_message* message) {
  const mqtt_message_handler handler = s_message_handler.load();
  if (handler == nullptr || message == nullptr || message->topic == nullptr) return;
  const std::string_view payload =
      message->payload != nullptr && message->payloadlen > 0
          ? std::string_view(static_cast<const char*>(message->payload),
                             static_cast<std::size_t>(message->payloadlen))
          : std::string_view();
  handler(message->topic, payload);
}

// A field that may be empty, as the library takes it: null for empty.
const char* optional_field(const char* field) { return field[0] != '\0' ? field : nullptr; }

// A fresh handle for `record`: its client id, a persistent session, its user
// name and password (both flags set, empty ones too), TLS when it has a CA
// file, MQTT 3.1.1, our callbacks.
mosquitto_handle make_handle(mqtt_option& record) {
  std::call_once(s_library_once, [] { mosquitto_lib_init(); });
  mosquitto_handle handle(mosquitto_new(record.client_id, false, &record));
  if (!handle) return handle;
  mosquitto* m = handle.get();
  // Our thread runs the loop while others publish (see the top of the file).
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (mosquitto_username_pw_set(m, record.user_name, record.password) != MOSQ_ERR_SUCCESS) {
    return nullptr;
  }
  if (record.ca_file[0] != '\0') {
    // The library checks the files here; the broker's certificate is
    // verified, host name included, at every connect.
    const int tls = mosquitto_tls_set(m, record.ca_file, nullptr, optional_field(record.cert_file),
                                      optional_field(record.key_file), nullptr);
    if (tls != MOSQ_ERR_SUCCESS) {
      LOG_INFO("mqtt TLS files refused: %s\n", mosquitto_strerror(tls));
      return nullptr;
    }
  }
  mosquitto_connect_callback_set(m, on_connect);
  mosquitto_subscribe_callback_set(m, on_subscribe);
  mosquitto_publish_callback_set(m, on_publish);
  mosquitto_disconnect_callback_set(m, on_disconnect);
  mosquitto_message_callback_set(m, on_message);
  return handle;
}

// Connects and loops until stop_request. False, with the reason in `why`,
// when the connection cannot even start: an address that names no port or
// no host we can look up, or a handle the library cannot make. Those stay
// broken however often we retry. A failure at the socket or TCP level
// (refused, unreachable, no descriptor left for the moment) is the close
// event instead: the link ends normally and the heartbeat thread tries
// again.
bool run_link(mqtt_option& record, std::string& why) {
  const std::string text(record.server_address,
                         strnlen(record.server_address, sizeof record.server_address));
  char host[sizeof record.server_address];
  int port = 0;
  if (const char* problem = broker_address_problem(text.c_str(), host, sizeof host, &port)) {
    why = problem;
    return false;
  }
  mosquitto_handle handle = make_handle(record);
  if (!handle) {
    why = "the MQTT library could not make a client";
    return false;
  }
  link_client client(record, std::move(handle));

  const int connected = mosquitto_connect(client.get(), host, port, kKeepAliveSeconds);
  // A TLS handshake the broker did not complete (it may be restarting) is
  // tried again like a refused connection.
  if (connected == MOSQ_ERR_ERRNO || connected == MOSQ_ERR_TLS) {
    LOG_INFO("mqtt connect %s: %s\n", record.server_address,
             connected == MOSQ_ERR_TLS ? "the TLS handshake failed" : strerror(errno));
    connection_closed(record);
  } else if (connected != MOSQ_ERR_SUCCESS) {
    why = connected == MOSQ_ERR_EAI ? "its host name cannot be resolved"
                                    : mosquitto_strerror(connected);
    return false;
  }

  while (record.stop_request == 0) {
    const int rc = mosquitto_loop(client.get(), kLoopTimeoutMs, 1);
    // A socket that went without the close callback must still end the
    // loop rather than spin on it.
    if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(client.get()) < 0 && record.stop_request == 0) {
      connection_closed(record);
    }
  }
  client.close();
  return true;
}

}  // namespace

mqtt_option* mqtt_var = &s_record;

void mqtt_option_init(mqtt_option& record, const char* server_address, const char* serial_no) {
  const std::string_view serial = serial_no != nullptr ? serial_no : "";
  copy_field(record.server_address, server_address != nullptr ? server_address : "");
  record.state = 0;
  record.exit_status = 0;
  record.connection = false;
  copy_field(record.client_id, "Vant" + std::string(serial));
  copy_field(record.user_name, "");
  copy_field(record.password, "");
  copy_field(record.ca_file, "");
  copy_field(record.cert_file, "");
  copy_field(record.key_file, "");
  for (auto& topic : record.topics) copy_field(topic, "");
  copy_field(record.topics[0], serial);
  copy_field(record.topics[1], kSharedTopic);
  record.stop_request = 0;
}

void mqtt_option_credentials(mqtt_option& record, const char* user_name, const char* password,
                             const char* ca_file, const char* cert_file, const char* key_file) {
  const auto text = [](const char* value) {
    return std::string_view(value != nullptr ? value : "");
  };
  copy_field(record.user_name, text(user_name));
  copy_field(record.password, text(password));
  copy_field(record.ca_file, text(ca_file));
  copy_field(record.cert_file, text(cert_file));
  copy_field(record.key_file, text(key_file));
}

int mqtt_client(mqtt_option* record) {
  if (record == nullptr) return -1;
  int32_t idle = 0;
  if (!record->state.compare_exchange_strong(idle, 1)) return -1;
  try {
    std::thread(mqtt_client_thread, record).detach();
  } catch (const std::exception&) {  // no thread, or no memory for one
    LOG_INFO("error in create Thread mqtt_client_thread!!\n");
    std::exit(-1);
  }
  for (;;) {
    const int32_t state = record->state;
    if (state == 0 || state == 2) return 0;
    std::this_thread::sleep_for(kStartLook);
  }
}

void mqtt_client_thread(mqtt_option* record) {
  record->exit_status = 0;
  LOG_INFO("Starting MQTT Client connect %s (clientid:%s)\n", record->server_address,
           record->client_id);
  record->stop_request = 0;
  record->state = 2;

  std::string why;
  if (!run_link(*record, why)) {
    // Dead: state stays 2 and exit_status 0, so nobody restarts the link.
    LOG_INFO("mqtt_connect(%s) failed: %s\n", record->server_address, why.c_str());
    return;
  }
  record->state = 0;
  LOG_INFO("Exit MQTT Client connect %s\n", record->server_address);
  record->exit_status = -1;
}

bool mqtt_publish(std::string_view topic, std::string_view text) {
  mqtt_option* record = mqtt_var;
  // A topic with a NUL in it would be cut short on the way to the library.
  if (record == nullptr || topic.empty() || topic.find('\0') != std::string_view::npos ||
      text.size() > kMaxPayload) {
    return false;
  }
  const std::string topic_text(topic);
  std::lock_guard lock(s_link_mutex);
  const auto link = s_links.find(record);
  if (link == s_links.end() || !record->connection) return false;
  return mosquitto_publish(link->second, nullptr, topic_text.c_str(), static_cast<int>(text.size()),
                           text.data(), kPublishQos, false) == MOSQ_ERR_SUCCESS;
}

bool mqtt_link_usable() {
  const mqtt_option* record = mqtt_var;
  return record != nullptr && record->connection;
}

void set_mqtt_message_handler(mqtt_message_handler handler) { s_message_handler = handler; }
