// A client of the test broker that stands in for the daemon: it publishes
// commands and keeps every message that arrives on its topics. It runs
// libmosquitto's own network thread, which reconnects and subscribes again
// whenever the broker comes back.
#pragma once

#include <mosquitto.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix::test {

struct received_message {
  std::string topic;
  std::string payload;
};

class broker_client {
 public:
  // Connects to the broker on 127.0.0.1:`port` and subscribes to `topics`.
  explicit broker_client(std::vector<std::string> topics, int port = 1883);
  ~broker_client();
  broker_client(const broker_client&) = delete;
  broker_client& operator=(const broker_client&) = delete;

  // Waits until the subscriptions of `connections` connections have been
  // acknowledged: 1 after the start, 2 after one reconnection, ...
  bool wait_subscribed(int connections = 1);

  // Publishes at QoS 0; false when the library refused.
  bool publish(const std::string& topic, std::string_view payload);

  // Everything received so far, in the order of arrival.
  std::vector<received_message> messages() const;

  // The first message that satisfies `match`, waiting boundedly for it.
  std::optional<received_message> wait_for(
      const std::function<bool(const received_message&)>& match);

 private:
  struct handle_deleter {
    void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
  };

  static void connected(mosquitto* handle, void* self, int code);
  static void subscribed(mosquitto*, void* self, int, int, const int*);
  static void arrived(mosquitto*, void* self, const mosquitto_message* message);

  const std::vector<std::string> topics_;
  mutable std::mutex mutex_;                 // guards the two members below
  std::vector<received_message> messages_;
  int acknowledgements_ = 0;                 // SUBACKs, all connections together
  std::unique_ptr<mosquitto, handle_deleter> handle_;
  bool looping_ = false;                     // the network thread runs
};

}  // namespace quenlix::test
