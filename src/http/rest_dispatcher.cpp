#include "http/rest_dispatcher.h"

#include <cstdio>
#include <cstring>

#include <boost/beast/http/verb.hpp>

#include "http/form_vars.h"
#include "runtime/log_escape.h"
#include "runtime/guard.h"
#include "runtime/logger.h"
#include "runtime/redact.h"
#include "runtime/text_form.h"

namespace {

namespace bhttp = boost::beast::http;
using quenlix::http::http_session;
using quenlix::http::string_request;

constexpr std::string_view kNoSuchFunction =
    "HTTP/1.1 500 Failed Restful command\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kSuccessOpen = "{\"success\":true,\"data\":";
constexpr std::string_view kFailureOpen = "{\"success\":false,\"data\":";
// Outputs up to this size are copied into one reply; longer ones are sent
// as they stand.
constexpr std::size_t kCopyLimit = 64 * 1024;
// The envelope's close, the end of its chunk and the last chunk.
constexpr std::string_view kEnvelopeTail = "}\r\n0\r\n\r\n";
// The data of a parked request's answer: the device's text and the parked
// action, in the success envelope.
constexpr std::string_view kAnswerData = "\"%s\",\"action\":\"%s\"";
constexpr std::size_t kActionLimit = 31;
constexpr std::size_t kSerialNoSize = 32;
// An answer passing this is dropped rather than cut: a cut text is no JSON.
constexpr std::size_t kAnswerLimit = 1024 * 1024 - 1;

std::string envelope(int result, std::string_view output) {
  std::string text(result >= 0 ? kSuccessOpen : kFailureOpen);
  text.append(output);
  text.push_back('}');
  return text;
}

void log_request(const http_session& connection, const string_request& request,
                 std::string_view target, std::string_view& params) {
  LOG_INFO("[%s]\n", connection.client_key().c_str());
  const std::size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  const std::string_view query_string =
      query == std::string_view::npos ? std::string_view() : target.substr(query + 1);
  if (request.method() == bhttp::verb::get) {
    LOG_INFO("http Method : GET\n");
    LOG_INFO("URL ==> %s\n", log_escape(path).c_str());
    params = query_string;
  } else if (request.method() == bhttp::verb::post) {
    LOG_INFO("http Method : POST\n");
    LOG_INFO("URL ==> %s\n", log_escape(path).c_str());
    params = request.body();
  } else {
    // Other methods still reach their function, with the query string.
    params = query_string;
  }
  char serial_no[kSerialNoSize];
  if (mg_get_http_var(params, "SerialNo", serial_no, sizeof serial_no) > 0) {
    LOG_INFO("SerialNo : %s\n", log_escape(serial_no).c_str());
  }
}

}  // namespace

void pending_requests::park(http_session& connection, std::string_view action) {
  action = action.substr(0, kActionLimit);
  auto [found, inserted] = entries_.try_emplace(connection.client_key());
  found->second.action = action;
  found->second.connection = connection.weak_from_this();
  if (inserted) LOG_INFO("Insert restful_hashmap [key:%s]\n", connection.client_key().c_str());
}

bool pending_requests::answer(const std::string& client_key, std::string_view result) {
  const auto found = entries_.find(client_key);
  if (found == entries_.end()) return false;
  const std::shared_ptr<http_session> connection = found->second.connection.lock();
  if (!connection) return false;
  const std::string reply =
      envelope(0, fill_json_form(kAnswerData, {result, found->second.action}));
  if (reply.size() > kAnswerLimit) return false;
  // One reply per parked request: a repeated answer finds no connection. The
  // entry itself stays until the connection's close removes it.
  found->second.connection.reset();
  connection->send_raw(chunked_reply(reply));
  connection->close_after_send();
  LOG_INFO("===> %s\n", log_escape(redact_secrets(reply)).c_str());
  return true;
}

void pending_requests::forget(const http_session& connection) {
  const std::string& client_key = connection.client_key();
  const auto found = entries_.find(client_key);
  // A newer connection of the same key may have parked since; its entry stays.
  if (found == entries_.end()) return;
  const std::shared_ptr<http_session> parked = found->second.connection.lock();
  if (parked && parked.get() != &connection) return;
  entries_.erase(found);
  LOG_INFO("Delete restful_hashmap [key:%s]\n", client_key.c_str());
}

bool pending_requests::contains(const std::string& client_key) const {
  return entries_.contains(client_key);
}

pending_requests& parked_requests() {
  static pending_requests registry;
  return registry;
}

std::string chunked_reply(std::string_view body) {
  char size_line[32];
  const int size_length = snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  std::string reply(kChunkedHead);
  reply.append(size_line, static_cast<std::size_t>(size_length));
  reply.append(body);
  reply.append("\r\n0\r\n\r\n");
  return reply;
}

namespace {

// Sends chunked_reply(envelope(result, output)). A long output (a listing
// of the whole identity table) is not copied: the head, the chunk's size
// line and the envelope's opening go first, then the output as it stands,
// then the envelope's close and the last chunk.
void send_envelope(http_session& connection, int result, std::string output) {
  if (output.size() < kCopyLimit) {
    // One write for an ordinary reply.
    connection.send_raw(chunked_reply(envelope(result, output)));
    return;
  }
  const std::string_view open = result >= 0 ? kSuccessOpen : kFailureOpen;
  char size_line[32];
  const int size_length =
      snprintf(size_line, sizeof size_line, "%zx\r\n", open.size() + output.size() + 1);
  std::string head(kChunkedHead);
  head.append(size_line, static_cast<std::size_t>(size_length));
  head.append(open);
  connection.send_raw(std::move(head));
  connection.send_raw(std::move(output));
  connection.send_raw(std::string(kEnvelopeTail));
}

}  // namespace

void handle_api_call(http_session& connection, const string_request& request,
                     std::span<const rest_row> table) {
  run_or_exit([&] {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    std::string_view params;
    log_request(connection, request, target, params);

    const rest_row* row = nullptr;
    for (const rest_row& candidate : table) {
      if (candidate.path == path) {
        row = &candidate;
        break;
      }
    }
    if (row == nullptr) {
      connection.send_raw(std::string(kNoSuchFunction));
      connection.close_after_send();
      return;
    }

    if (row->kind == kRestDeferred) {
      // The caller waits on its connection, which keeps reading; the reply
      // finds it only if it is still there.
      const bool keep_alive = request.keep_alive();
      row->deferred(params, [connection = connection.weak_from_this(), keep_alive](
                                int result, std::string output) {
        run_or_exit([&] {
          const std::shared_ptr<http_session> caller = connection.lock();
          if (!caller) return;
          send_envelope(*caller, result, std::move(output));
          if (!keep_alive) caller->close_after_send();
        });
      });
      return;
    }

    if (row->kind == kRestString) {
      std::string output;
      output.reserve(100);
      const int result = row->string(output, params);
      send_envelope(connection, result, std::move(output));
      return;
    }

    char output[kRestBufferSize] = {};
    if (row->kind == kRestAsync) rest_write(output, connection.client_key());
    const int result = row->fixed(output, params);
    output[kRestBufferSize - 1] = '\0';
    if (row->kind == kRestAsync && result >= 0) {
      parked_requests().park(connection, std::string_view(output, strnlen(output, kActionLimit)));
      return;
    }
    connection.send_raw(chunked_reply(envelope(result, output)));
  });
}

void restful_close(http_session& connection) {
  LOG_INFO("Restful close [key:%s]\n", connection.client_key().c_str());
  parked_requests().forget(connection);
}
