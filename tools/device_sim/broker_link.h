// One client connection to the MQTT broker, kept up for as long as the object
// lives: it connects, and after any loss reconnects with a growing pause.
// Single-threaded: everything, the callbacks included, runs inside poll().
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenlix::device_sim {

// libmosquitto's process-wide set-up. Exactly one lives while any link does.
class mosquitto_library {
 public:
  mosquitto_library() { mosquitto_lib_init(); }
  ~mosquitto_library() { mosquitto_lib_cleanup(); }
  mosquitto_library(const mosquitto_library&) = delete;
  mosquitto_library& operator=(const mosquitto_library&) = delete;
};

// What a link reports. Every call comes from inside broker_link::poll().
class link_listener {
 public:
  // The broker accepted the connection: subscriptions are made now, also
  // after each reconnection.
  virtual void on_connected() = 0;
  // The broker acknowledged the subscription with this message id.
  virtual void on_subscribed(int message_id) = 0;
  virtual void on_message(std::string_view topic, std::string_view payload) = 0;
  // The link went down, or could not be made; reported once per outage.
  virtual void on_disconnected(std::string_view reason) = 0;

 protected:
  ~link_listener() = default;
};

class broker_link {
 public:
  // Connects on the first poll(). `listener` must outlive the link.
  broker_link(std::string host, int port, const std::string& client_id, link_listener& listener);
  ~broker_link();
  broker_link(const broker_link&) = delete;
  broker_link& operator=(const broker_link&) = delete;

  // Serves the connection for at most about `timeout`: (re)connects when the
  // link is down and a new attempt is due, otherwise reads, writes and keeps
  // the connection alive. Returns early when a signal arrives.
  void poll(std::chrono::milliseconds timeout);

  // True from the broker's acceptance until the link is lost.
  bool connected() const { return connected_; }

  // Hands a QoS 0 message to the library; "" when done, else why not.
  std::string publish(const std::string& topic, std::string_view payload);

  // Subscribes at QoS 0; the message id the acknowledgement will carry, or
  // nullopt with `why` set.
  std::optional<int> subscribe(const std::string& topic, std::string& why);

  // Ends the connection politely (DISCONNECT), if there is one.
  void disconnect();

 private:
  struct handle_deleter {
    void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
  };

  static void connected_callback(mosquitto*, void* self, int code);
  static void subscribed_callback(mosquitto*, void* self, int message_id, int, const int*);
  static void message_callback(mosquitto*, void* self, const mosquitto_message* message);

  // Forgets the connection, schedules the next attempt and reports the outage.
  void lost(std::string reason);

  std::string host_;
  int port_;
  link_listener& listener_;
  std::unique_ptr<mosquitto, handle_deleter> handle_;
  bool socket_open_ = false;                    // a TCP connection exists
  bool connected_ = false;                      // and the broker has accepted it
  bool outage_reported_ = false;                // the current outage was reported
  std::chrono::steady_clock::time_point next_attempt_{};  // when to connect again
  std::chrono::milliseconds retry_pause_;       // pause before the attempt after next_attempt_
};

}  // namespace quenlix::device_sim
