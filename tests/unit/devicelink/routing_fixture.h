// A daemon's main side in a test: real HTTP and WebSocket sessions on
// main_io(), parked requests through the REST dispatcher with a table of the
// test's own, console clients registered the way the console registers them,
// and the log written to a file the test reads.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "console/websocket_clients.h"
#include "devicelink/openbox.h"
#include "devicelink/device_answers.h"
#include "http/http_session.h"
#include "http/rest_dispatcher.h"
#include "http/websocket_session.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/main_loop.h"
#include "scratch_dir.h"
#include "websocket_client.h"

namespace quenlix::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The daemon's own serial number in these tests.
inline constexpr const char* kDaemonSerial = "2000100AABBCC";

// A console page: a WebSocket client whose daemon side is registered under
// its client key.
struct console_client {
  websocket_client ws{main_io()};
  std::string key;  // the client key the daemon knows it by
};

class RoutingTest : public testing::Test {
 protected:
  void SetUp() override {
    ini_init((scratch_.path() / "no.ini").c_str());  // every setting at its default
    snprintf(g_uConfig.serial_no, sizeof g_uConfig.serial_no, "%s", kDaemonSerial);
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(scratch_.file("log").c_str(), 0, 0), 1);
    logeger_option(LogOption_Source);
    alive_reset_for_test();
    openbox_reset_for_test();

    handlers_.request = [this](http::http_session& connection, const http::string_request& request) {
      handle_api_call(connection, request, table_);
    };
    handlers_.closed = restful_close;
    handlers_.websocket = [this](tcp::socket socket, http::string_request request) {
      auto session = std::make_shared<http::websocket_session>(std::move(socket), ws_handlers_);
      sessions_.push_back(session);
      session->run(std::move(request));
    };
    ws_handlers_.handshake_request = [](http::websocket_session& connection, const auto&) {
      console_pages().join(connection);
    };
    ws_handlers_.closed = [](http::websocket_session& connection) {
      console_pages().leave(connection);
    };
    // Answers are delivered as the daemon wires them.
    set_device_answer_sink({
        .to_console = [](const std::string& key,
                         std::string_view text) { return console_pages().send_to(key, text); },
        .to_parked_request = [](const std::string& key,
                                std::string_view result) { return parked_requests().answer(key, result); },
    });
  }

  void TearDown() override {
    boost::system::error_code ignored;
    for (auto& client : http_clients_) client->close(ignored);
    for (auto& client : consoles_) client->ws.socket().close(ignored);
    pump_until([this] {
      for (const auto& session : sessions_) {
        if (!session.expired()) return false;
      }
      return true;
    });
    logger_reset_for_test();
    g_uConfig.mqtt_debug = 0;
    set_device_answer_sink({});
    parked_requests().clear();
    console_pages().clear();
  }

  // Runs main until `condition` holds; false when it does not within a
  // generous bound.
  bool pump_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main_io().restart();
      main_io().run_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Runs main until every handler posted so far has run.
  void drain_posted() {
    bool reached = false;
    asio::post(main_io(), [&reached] { reached = true; });
    ASSERT_TRUE(pump_until([&] { return reached; }));
  }

  // A plain HTTP client connected to a fresh daemon-side session; returns
  // its client key.
  std::string connect_http(tcp::socket*& client) {
    tcp::acceptor acceptor(main_io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http_clients_.push_back(std::make_unique<tcp::socket>(client_io_));
    client = http_clients_.back().get();
    client->connect(acceptor.local_endpoint());
    auto session = std::make_shared<http::http_session>(acceptor.accept(), handlers_);
    sessions_.push_back(session);
    session->run();
    return session->client_key();
  }

  // Sends "GET `path`" and waits until the dispatcher has parked it.
  std::string park_request(tcp::socket*& client, const std::string& path) {
    const std::string key = connect_http(client);
    asio::write(*client, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(pump_until([&] { return is_parked(key); }));
    return key;
  }

  bool is_parked(const std::string& key) { return parked_requests().contains(key); }

  // Everything the daemon writes to `client` until it closes the connection.
  // `closed` tells whether it did.
  std::string read_to_close(tcp::socket& client, bool& closed) {
    std::string text;
    closed = pump_until([&] {
      char piece[4096];
      const ssize_t got = recv(client.native_handle(), piece, sizeof piece, MSG_DONTWAIT);
      if (got > 0) text.append(piece, static_cast<std::size_t>(got));
      return got == 0;
    });
    return text;
  }

  // A console page that has completed its handshake and is registered.
  console_client& open_console() {
    tcp::acceptor acceptor(main_io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    consoles_.push_back(std::make_unique<console_client>());
    console_client& console = *consoles_.back();
    console.ws.socket().connect(acceptor.local_endpoint());
    auto session = std::make_shared<http::http_session>(acceptor.accept(), handlers_);
    sessions_.push_back(session);
    session->run();
    auto done = std::make_shared<std::optional<boost::system::error_code>>();
    console.ws.async_handshake("127.0.0.1", "/getconfig",
                               [done](boost::system::error_code error) { *done = error; });
    EXPECT_TRUE(pump_until([&] { return done->has_value(); }));
    EXPECT_FALSE(done->value_or(boost::system::error_code{}));
    console.key = http::make_client_key(console.ws.socket().local_endpoint());
    EXPECT_TRUE(console_pages().contains(console.key));
    return console;
  }

  // The next text frame `console` receives, or nullopt.
  std::optional<std::string> next_frame(console_client& console) {
    struct read_result {
      boost::system::error_code error;
      std::string payload;
      bool text = false;
    };
    auto done = std::make_shared<std::optional<read_result>>();
    console.ws.async_read([done](boost::system::error_code error, std::string payload, bool text) {
      *done = read_result{error, std::move(payload), text};
    });
    if (!pump_until([&] { return done->has_value(); }) || (*done)->error) return std::nullopt;
    EXPECT_TRUE((*done)->text);
    return (*done)->payload;
  }

  // The log's lines from `source`, with their "source:line: " prefix taken
  // off; lines of other sources keep it.
  std::string lines_of(const std::string& source) {
    logger_flush();
    return std::regex_replace(read_text(scratch_.path() / "log"),
                              std::regex("(^|\n)" + source + ":[0-9]+: "), "$1");
  }

  std::span<const rest_row> table_;  // the REST rows a test serves
  scratch_dir scratch_;
  http::http_handlers handlers_;
  http::websocket_handlers ws_handlers_;
  asio::io_context client_io_;  // the HTTP clients' sockets, used synchronously
  std::vector<std::unique_ptr<tcp::socket>> http_clients_;
  std::vector<std::unique_ptr<console_client>> consoles_;
  std::vector<std::weak_ptr<void>> sessions_;  // daemon sides, gone once closed
};

// `text` with every "@KEY" replaced by `key`.
inline std::string with_key(std::string text, const std::string& key) {
  for (std::size_t at = text.find("@KEY"); at != std::string::npos; at = text.find("@KEY", at)) {
    text.replace(at, 4, key);
    at += key.size();
  }
  return text;
}

}  // namespace quenlix::test
