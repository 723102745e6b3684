// Helpers of the broker link tests: the daemon's log read back through the
// logger's file sink, a small libmosquitto client that plays a device, and
// the clean end of a link thread.
#pragma once

#include <mosquitto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon_harness.h"
#include "devicelink/mqtt_link.h"
#include "runtime/logger.h"
#include "scratch_dir.h"

namespace quenlix::test {

// The serial number of the daemon the link tests play.
inline constexpr const char* kSerial = "2000122334455";

// A namespace with a broker and no eth0: the link runs in the test itself.
inline harness_options broker_only() {
  harness_options options;
  options.mac = std::nullopt;
  return options;
}

// Every line the code under test logs while the object lives, without the
// prefix items, one line per message.
class captured_log {
 public:
  captured_log() : file_(dir_.file("link.log")) {
    logger_reset_for_test();
    logger_initFileLogger(file_.c_str(), 0, 0);
    logeger_option(0);
  }
  ~captured_log() { logger_reset_for_test(); }
  captured_log(const captured_log&) = delete;
  captured_log& operator=(const captured_log&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(read_text(file_));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  std::string text() const { return read_text(file_); }

  // How many lines are exactly `line`.
  int count(std::string_view line) const {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  // How many lines begin with `prefix`.
  int count_prefix(std::string_view prefix) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Waits until at least `n` lines are exactly `line`.
  bool wait_count(std::string_view line, int n = 1) const {
    return wait_until([&] { return count(line) >= n; });
  }
  bool wait_prefix(std::string_view prefix, int n = 1) const {
    return wait_until([&] { return count_prefix(prefix) >= n; });
  }
  // True when `expected` occur in this order (other lines may lie between).
  bool in_order(const std::vector<std::string>& expected) const {
    const std::vector<std::string> all = lines();
    auto at = all.begin();
    for (const std::string& line : expected) {
      at = std::find(at, all.end(), line);
      if (at == all.end()) return false;
      ++at;
    }
    return true;
  }

 private:
  scratch_dir dir_;
  std::string file_;  // the file sink's file
};

// The link's record: static, so that a link thread a failed test leaves
// behind never outlives it.
inline mqtt_option& link_record() {
  static mqtt_option record{};
  return record;
}

// Fills the process's record for a daemon with serial number `serial` and
// points mqtt_var at it.
inline mqtt_option& fresh_link_record(const std::string& address,
                                      const char* serial = "2000122334455") {
  mqtt_option& record = link_record();
  mqtt_option_init(record, address.c_str(), serial);
  mqtt_var = &record;
  return record;
}

// Ends a running link thread and waits until it has ended. A link that never
// started, or is already dead or ended, is left as it is.
inline bool stop_link(mqtt_option& record) {
  if (record.state == 0) return true;
  record.stop_request = 1;
  return wait_until([&] { return record.state == 0 && record.exit_status == -1; });
}

// A device on the broker: subscribes to its topics and keeps every message,
// on libmosquitto's own network thread.
class test_device {
 public:
  test_device(std::vector<std::string> topics, int port = 1883) : topics_(std::move(topics)) {
    handle_.reset(mosquitto_new(nullptr, true, this));
    mosquitto_connect_callback_set(handle_.get(), &test_device::connected);
    mosquitto_subscribe_callback_set(handle_.get(), &test_device::subscribed);
    mosquitto_message_callback_set(handle_.get(), &test_device::arrived);
    connected_ = mosquitto_connect(handle_.get(), "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                 mosquitto_loop_start(handle_.get()) == MOSQ_ERR_SUCCESS;
  }
  ~test_device() {
    if (!connected_) return;
    mosquitto_disconnect(handle_.get());
    mosquitto_loop_stop(handle_.get(), false);
  }
  test_device(const test_device&) = delete;
  test_device& operator=(const test_device&) = delete;

  // Waits until the broker has acknowledged every subscription.
  bool wait_subscribed() {
    return connected_ && wait_until([&] {
             std::lock_guard lock(mutex_);
             return acknowledgements_ >= static_cast<int>(topics_.size());
           });
  }
  bool publish(const std::string& topic, std::string_view payload) {
    return mosquitto_publish(handle_.get(), nullptr, topic.c_str(),
                             static_cast<int>(payload.size()), payload.data(), 0,
                             false) == MOSQ_ERR_SUCCESS;
  }
  // (topic, payload) of every message so far.
  std::vector<std::pair<std::string, std::string>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Waits until at least `n` messages have arrived.
  bool wait_messages(std::size_t n) const {
    return wait_until([&] { return messages().size() >= n; });
  }

 private:
  struct deleter {
    void operator()(mosquitto* handle) const { mosquitto_destroy(handle); }
  };
  static void connected(mosquitto* handle, void* self, int) {
    for (const std::string& topic : static_cast<test_device*>(self)->topics_) {
      mosquitto_subscribe(handle, nullptr, topic.c_str(), 0);
    }
  }
  static void subscribed(mosquitto*, void* self, int, int, const int*) {
    auto* device = static_cast<test_device*>(self);
    std::lock_guard lock(device->mutex_);
    ++device->acknowledgements_;
  }
  static void arrived(mosquitto*, void* self, const mosquitto_message* message) {
    auto* device = static_cast<test_device*>(self);
    std::lock_guard lock(device->mutex_);
    device->messages_.emplace_back(
        message->topic,
        std::string(static_cast<const char*>(message->payload),
                    static_cast<std::size_t>(message->payloadlen)));
  }

  const std::vector<std::string> topics_;
  mutable std::mutex mutex_;  // guards the two members below
  std::vector<std::pair<std::string, std::string>> messages_;
  int acknowledgements_ = 0;
  std::unique_ptr<mosquitto, deleter> handle_;
  bool connected_ = false;  // connected and looping
};

// What the daemon's message handler has been given, kept for the tests.
struct handled_messages {
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::vector<std::pair<std::string, std::string>>& all() {
    static std::vector<std::pair<std::string, std::string>> instance;
    return instance;
  }
  static void handler(std::string_view topic, std::string_view payload) {
    std::lock_guard lock(mutex());
    all().emplace_back(topic, payload);
  }
  static std::vector<std::pair<std::string, std::string>> copy() {
    std::lock_guard lock(mutex());
    return all();
  }
  static void clear() {
    std::lock_guard lock(mutex());
    all().clear();
  }
};

}  // namespace quenlix::test
