// What the device-link and console end-to-end tests share: the daemon linked
// to a broker with the device simulator playing the devices, and an operator
// console page on a real WebSocket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace quenlix::test {

// The daemon's serial number: the harness gives eth0 the MAC 00:11:22:33:44:55.
inline constexpr const char* kDaemonSerial = "2000122334455";
inline constexpr const char* kSubscribed = "mqtt Subscription acknowledged (msg_id: ";

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The daemon, its broker and the simulator. The simulator is started (and
// subscribed) before the daemon, and the daemon counts as linked once both of
// its subscriptions are acknowledged.
class linked_daemon {
 public:
  explicit linked_daemon(harness_options options = {}) : harness_(std::move(options)) {}
  ~linked_daemon() { sim_.stop(); }

  // Starts the simulator with `args` (the serial numbers it plays among them)
  // on `broker`, then the daemon, and waits for both links.
  bool start(const std::vector<std::string>& args, const std::string& broker = "127.0.0.1:1883") {
    if (!start_sim(args, broker)) return false;
    if (!harness_.start()) return false;
    if (!harness_.wait_for_stdout(kSubscribed) ||
        !wait_until([&] { return count_of(harness_.daemon_stdout(), kSubscribed) >= 2; })) {
      ADD_FAILURE() << "the daemon did not link\n" << harness_.daemon_stdout();
      return false;
    }
    return true;
  }

  bool start_sim(std::vector<std::string> args, const std::string& broker) {
    args.insert(args.begin(), {QUENLIX_DEVICE_SIM_PATH, "--broker", broker, "--log",
                               sim_dir_.file("sim.log")});
    sim_ = child_process(args, sim_dir_.path(), sim_dir_.path() / "sim.stdout",
                         sim_dir_.path() / "sim.stderr");
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--serial" && !wait_for_sim("subscribed " + args[i + 1] + "\n")) {
        ADD_FAILURE() << "the simulator did not subscribe " << args[i + 1] << "\n"
                      << sim_log() << read_text(sim_dir_.path() / "sim.stderr");
        return false;
      }
    }
    return true;
  }

  daemon_harness& harness() { return harness_; }
  std::string sim_log() const { return read_text(sim_dir_.path() / "sim.log"); }
  bool wait_for_sim(std::string_view text, std::chrono::milliseconds limit = kPatience) {
    return wait_until([&] { return sim_log().find(text) != std::string::npos; }, limit);
  }

 private:
  daemon_harness harness_;
  scratch_dir sim_dir_;
  child_process sim_;
};

// The "data" object text inside an answer the simulator sent, which is
// {"action":...,"data":{...}} with nothing after the object.
inline std::string data_text(const std::string& answer) {
  const std::size_t at = answer.find("\"data\":");
  if (at == std::string::npos || answer.size() < at + 8) return {};
  return answer.substr(at + 7, answer.size() - at - 8);
}

// An operator's console page: one WebSocket to the daemon's port. Every wait
// is bounded; a wait that runs out fails the test and closes the page.
class console_page {
 public:
  explicit console_page(const std::string& target) {
    namespace asio = boost::asio;
    boost::system::error_code error;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), 8090}, error);
    if (error) {
      ADD_FAILURE() << "connect: " << error.message();
      return;
    }
    const auto local = ws_.next_layer().local_endpoint();
    key = local.address().to_string() + ":" + std::to_string(local.port());
    bool done = false;
    ws_.async_handshake("127.0.0.1", target, [&](boost::system::error_code result) {
      error = result;
      done = true;
    });
    open_ = run_until(done) && !error;
    if (!open_) ADD_FAILURE() << "handshake on " << target << ": " << error.message();
  }

  // The next text frame from the daemon, or nullopt.
  std::optional<std::string> next_frame() {
    if (!open_) return std::nullopt;
    boost::beast::flat_buffer buffer;
    boost::system::error_code error;
    bool done = false;
    ws_.async_read(buffer, [&](boost::system::error_code result, std::size_t) {
      error = result;
      done = true;
    });
    if (!run_until(done) || error) {
      ADD_FAILURE() << "no frame for " << key << ": " << error.message();
      open_ = false;
      return std::nullopt;
    }
    EXPECT_TRUE(ws_.got_text());
    return boost::beast::buffers_to_string(buffer.data());
  }

  // next_frame(), or "<no frame>".
  std::string frame() { return next_frame().value_or("<no frame>"); }

  // Sends one text frame; a failure fails the test unless `may_fail` (a
  // frame the daemon is expected to refuse midway).
  void send(const std::string& text, bool may_fail = false) {
    if (!open_) return;
    boost::system::error_code error;
    bool done = false;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](boost::system::error_code result, std::size_t) {
      error = result;
      done = true;
    });
    if (!run_until(done) || error) {
      if (!may_fail) {
        ADD_FAILURE() << "cannot send " << text.substr(0, 200) << ": " << error.message();
      }
      open_ = false;
    }
  }

  std::string key;  // the daemon's key for this page: ip:port

 private:
  // Runs the page's io until `done`; on running out of patience cancels the
  // pending operation and returns false.
  bool run_until(bool& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io_.run_for(std::chrono::milliseconds(20));
    }
    if (done) return true;
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
    return false;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  bool open_ = false;
};

}  // namespace quenlix::test
