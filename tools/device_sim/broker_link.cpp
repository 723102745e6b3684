/*
 * Keeps up one MQTT connection for a caller that calls poll() again and again, without a thread of
 * its own. Each poll() waits out a retry pause, or connects if needed and runs one round of the
 * libmosquitto loop, whose callbacks pass events to the listener. An open socket and the broker's
 * acceptance are tracked separately, and publish() needs the second. A failed connect or loop
 * round ends in lost(), which schedules the next attempt.
 */
#include "broker_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quenlix::device_sim {
namespace {

using namespace std::chrono_literals;

constexpr int kKeepAliveSeconds = 60;
// A restarted broker is found again within a couple of seconds, and an
// absent one is not hammered.
constexpr std::chrono::milliseconds kFirstRetryPause = 250ms;
constexpr std::chrono::milliseconds kLongestRetryPause = 2s;

// libmosquitto's words for a result; MOSQ_ERR_ERRNO leaves its cause in errno.
std::string describe(int result, int saved_errno) {
  if (result == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(result);
}

}  // namespace

// The library hands this pointer back to the callbacks, so the object must stay at one address
// while the handle is in use.
broker_link::broker_link(std::string host, int port, const std::string& client_id,
                         link_listener& listener)
    : host_(std::move(host)),
      port_(port),
      listener_(listener),
      handle_(mosquitto_new(client_id.c_str(), true, this)),
      retry_pause_(kFirstRetryPause) {
  if (!handle_) throw std::runtime_error("cannot create an MQTT client");
  mosquitto_connect_callback_set(handle_.get(), connected_callback);
  mosquitto_subscribe_callback_set(handle_.get(), subscribed_callback);
  mosquitto_message_callback_set(handle_.get(), message_callback);
}

broker_link::~broker_link() { disconnect(); }

void broker_link::poll(std::chrono::milliseconds timeout) {
  if (!socket_open_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_attempt_) {
      // Rounding up matters: with 0.4 ms left, rounding down would give a sleep of 0 and a busy
      // loop.
      std::this_thread::sleep_for(
          std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(next_attempt_ - now)));
      return;
    }
    const int result = mosquitto_connect(handle_.get(), host_.c_str(), port_, kKeepAliveSeconds);
    if (result != MOSQ_ERR_SUCCESS) {
      lost(describe(result, errno));
      return;
    }
    // Only the socket is up now; connected_ waits for the broker's reply, which the loop delivers.
    socket_open_ = true;
  }
  const int result = mosquitto_loop(handle_.get(), static_cast<int>(timeout.count()), 1);
  const int saved_errno = errno;
  // A signal that interrupts the wait is no lost connection, so the link stays up.
  if (result == MOSQ_ERR_SUCCESS || (result == MOSQ_ERR_ERRNO && saved_errno == EINTR)) return;
  lost(describe(result, saved_errno));
}

std::string broker_link::publish(const std::string& topic, std::string_view payload) {
  if (!connected_) return "not connected";
  // At QoS 0 nothing confirms delivery: an empty result only means the library took the message.
  const int result =
      mosquitto_publish(handle_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 0, false);
  return result == MOSQ_ERR_SUCCESS ? std::string() : describe(result, errno);
}

std::optional<int> broker_link::subscribe(const std::string& topic, std::string& why) {
  int message_id = 0;
  const int result = mosquitto_subscribe(handle_.get(), &message_id, topic.c_str(), 0);
  if (result == MOSQ_ERR_SUCCESS) return message_id;
  why = describe(result, errno);
  return std::nullopt;
}

void broker_link::disconnect() {
  if (socket_open_) mosquitto_disconnect(handle_.get());
  socket_open_ = false;
  connected_ = false;
}

void broker_link::lost(std::string reason) {
  socket_open_ = false;
  connected_ = false;
  // The current pause is used before it is doubled, so repeated failures wait 250, 500, 1000 and
  // then 2000 ms each time.
  next_attempt_ = std::chrono::steady_clock::now() + retry_pause_;
  retry_pause_ = std::min(retry_pause_ * 2, kLongestRetryPause);
  if (!std::exchange(outage_reported_, true)) listener_.on_disconnected(reason);
}

void broker_link::connected_callback(mosquitto*, void* self, int code) {
  auto& link = *static_cast<broker_link*>(self);
  if (code != 0) {
    // The broker refused; it closes the connection, and poll() notices.
    if (!std::exchange(link.outage_reported_, true)) {
      link.listener_.on_disconnected(std::string("refused: ") + mosquitto_connack_string(code));
    }
    return;
  }
  // The state is set before the listener is told, so it can publish from on_connected(). The pause
  // is not reset on a mere open socket, so a broker that refuses logins still meets growing
  // pauses.
  link.connected_ = true;
  link.outage_reported_ = false;
  link.retry_pause_ = kFirstRetryPause;
  link.listener_.on_connected();
}

void broker_link::subscribed_callback(mosquitto*, void* self, int message_id, int, const int*) {
  static_cast<broker_link*>(self)->listener_.on_subscribed(message_id);
}

void broker_link::message_callback(mosquitto*, void* self, const mosquitto_message* message) {
  // The view borrows the library's buffer, which does not outlive the callback, so a listener that
  // keeps the text must copy it.
  const auto* bytes = static_cast<const char*>(message->payload);
  const std::string_view payload =
      bytes ? std::string_view(bytes, static_cast<std::size_t>(message->payloadlen))
            : std::string_view();
  static_cast<broker_link*>(self)->listener_.on_message(message->topic, payload);
}

}  // namespace quenlix::device_sim
