/*
 * Plays the daemon's side of an MQTT conversation through libmosquitto. The constructor registers
 * the callbacks, connects and starts the library's network thread; from then on the callbacks
 * subscribe, count acknowledgements and store messages there. The test's thread publishes and
 * polls what was stored, under the mutex both sides share.
 */
#include "broker_client.h"

#include <stdexcept>
#include <utility>

#include "daemon_harness.h"

namespace quenlix::test {
namespace {

// libmosquitto's process-wide set-up, made once for the test program.
void ensure_library() {
  struct library {
    library() { mosquitto_lib_init(); }
    ~library() { mosquitto_lib_cleanup(); }
  };
  // A function-local static is built on the first call only and destroyed at program exit.
  static library instance;
}

}  // namespace

broker_client::broker_client(std::vector<std::string> topics, int port)
    : topics_(std::move(topics)) {
  ensure_library();
  // A null id lets the library choose one, which needs the clean session; `this` comes back to the
  // callbacks as `self`.
  handle_.reset(mosquitto_new(nullptr, true, this));
  if (!handle_) throw std::runtime_error("mosquitto_new failed");
  mosquitto_connect_callback_set(handle_.get(), connected);
  mosquitto_subscribe_callback_set(handle_.get(), subscribed);
  mosquitto_message_callback_set(handle_.get(), arrived);
  mosquitto_reconnect_delay_set(handle_.get(), 1, 1, false);
  if (mosquitto_connect(handle_.get(), "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("the stand-in daemon cannot reach the broker");
  }
  if (mosquitto_loop_start(handle_.get()) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("mosquitto_loop_start failed");
  }
  looping_ = true;
}

broker_client::~broker_client() {
  if (!looping_) return;
  // The network thread has to end before the members go, as its callbacks use them.
  mosquitto_disconnect(handle_.get());
  mosquitto_loop_stop(handle_.get(), true);
}

bool broker_client::wait_subscribed(int connections) {
  // Each topic is subscribed by its own request: two topics over two connections make 4
  // acknowledgements.
  const int wanted = connections * static_cast<int>(topics_.size());
  return wait_until([&] {
    std::lock_guard lock(mutex_);
    return acknowledgements_ >= wanted;
  });
}

bool broker_client::publish(const std::string& topic, std::string_view payload) {
  return mosquitto_publish(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 0, false) == MOSQ_ERR_SUCCESS;
}

std::vector<received_message> broker_client::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::optional<received_message> broker_client::wait_for(
    const std::function<bool(const received_message&)>& match) {
  std::optional<received_message> found;
  wait_until([&] {
    // Locked anew for each poll, so that messages can arrive in between. `match` runs under the
    // lock and must not call messages().
    std::lock_guard lock(mutex_);
    for (const received_message& message : messages_) {
      if (match(message)) {
        found = message;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Runs on the network thread after every (re)connection.
void broker_client::connected(mosquitto* handle, void* self, int code) {
  if (code != 0) return;
  // A clean session loses its subscriptions with the connection, so they are made again each time.
  for (const std::string& topic : static_cast<broker_client*>(self)->topics_) {
    mosquitto_subscribe(handle, nullptr, topic.c_str(), 0);
  }
}

void broker_client::subscribed(mosquitto*, void* self, int, int, const int*) {
  auto& client = *static_cast<broker_client*>(self);
  std::lock_guard lock(client.mutex_);
  ++client.acknowledgements_;
}

void broker_client::arrived(mosquitto*, void* self, const mosquitto_message* message) {
  auto& client = *static_cast<broker_client*>(self);
  // The library frees the message after the callback, hence the copy.
  const auto* bytes = static_cast<const char*>(message->payload);
  received_message copy{message->topic,
                        bytes ? std::string(bytes, static_cast<std::size_t>(message->payloadlen))
                              : std::string()};
  std::lock_guard lock(client.mutex_);
  client.messages_.push_back(std::move(copy));
}

}  // namespace quenlix::test
