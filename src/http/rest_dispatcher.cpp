#include "http/rest_dispatcher.h"

#include <cstdio>
#include <cstring>

#include <boost/beast/http/verb.hpp>

#include "http/form_vars.h"
#include "runtime/config.h"
#include "runtime/log_escape.h"
#include "runtime/guard.h"
#include "runtime/logger.h"
#include "runtime/metrics.h"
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
// The data of a parked request that had no answer in time, in the failure
// envelope.
constexpr std::string_view kNoAnswerData = "\"device did not answer\",\"action\":\"%s\"";
constexpr std::string_view kApiPathPrefix = "/api/v1/";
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

// Counts one REST call of the row `function` ("/api/v1/<name>") with its
// outcome.
void count_call(std::string_view function, std::string_view outcome) {
  if (function.starts_with(kApiPathPrefix)) function.remove_prefix(kApiPathPrefix.size());
  std::string labels = "function=\"";
  labels.append(function).append("\",outcome=\"").append(outcome).append("\"");
  metric_count(metric::kRestCalls, labels);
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

void pending_requests::park(http_session& connection, std::string_view action,
                            std::string_view function) {
  action = action.substr(0, kActionLimit);
  auto [found, inserted] = entries_.try_emplace(connection.client_key());
  entry& parked = found->second;
  parked.action = action;
  parked.function = function;
  parked.connection = connection.weak_from_this();
  parked.generation = ++parks_;
  parked.waiting = true;
  parked.deadline.reset();  // a replaced request's deadline goes with it
  connection.set_awaiting_reply(true);
  if (inserted) LOG_INFO("Insert restful_hashmap [key:%s]\n", connection.client_key().c_str());
  if (g_uConfig.device_answer_timeout > 0) {
    parked.deadline = std::make_unique<boost::asio::steady_timer>(
        connection.get_executor(), std::chrono::seconds(g_uConfig.device_answer_timeout));
    parked.deadline->async_wait([this, key = connection.client_key(),
                                 generation = parked.generation](boost::system::error_code error) {
      if (!error) expire(key, generation);
    });
  }
}

void pending_requests::expire(const std::string& client_key, uint64_t generation) {
  run_or_exit([&] {
    const auto found = entries_.find(client_key);
    if (found == entries_.end() || found->second.generation != generation) return;
    const std::shared_ptr<http_session> connection = found->second.connection.lock();
    if (!connection) return;
    const std::string reply = envelope(-1, fill_json_form(kNoAnswerData, {found->second.action}));
    // The request is over as if answered: a late device answer finds no
    // connection, and the close removes the entry.
    found->second.connection.reset();
    found->second.waiting = false;
    count_call(found->second.function, "timeout");
    connection->set_awaiting_reply(false);
    connection->send_raw(chunked_reply(reply));
    connection->close_after_send();
    LOG_INFO("===> %s\n", reply.c_str());
  });
}

bool pending_requests::answer(const std::string& client_key, std::string_view result) {
  const auto found = entries_.find(client_key);
  const std::shared_ptr<http_session> connection =
      found == entries_.end() ? nullptr : found->second.connection.lock();
  if (!connection) {
    // Too late (the request timed out or its client left) or never asked for.
    LOG_INFO("Device answer dropped, no request waits [key:%s]\n", client_key.c_str());
    return false;
  }
  const std::string reply =
      envelope(0, fill_json_form(kAnswerData, {result, found->second.action}));
  if (reply.size() > kAnswerLimit) {
    LOG_INFO("Device answer dropped, %zu bytes are too long [key:%s]\n", reply.size(),
             client_key.c_str());
    return false;
  }
  // One reply per parked request: a repeated answer finds no connection. The
  // entry itself stays until the connection's close removes it.
  found->second.connection.reset();
  connection->set_awaiting_reply(false);
  found->second.deadline.reset();
  found->second.waiting = false;
  count_call(found->second.function, "success");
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
  // Still waiting when its client left: neither answered nor timed out.
  if (found->second.waiting) count_call(found->second.function, "abandoned");
  entries_.erase(found);
  LOG_INFO("Delete restful_hashmap [key:%s]\n", client_key.c_str());
}

bool pending_requests::contains(const std::string& client_key) const {
  return entries_.contains(client_key);
}

std::size_t pending_requests::waiting() const {
  std::size_t count = 0;
  for (const auto& [key, parked] : entries_) count += parked.waiting ? 1 : 0;
  return count;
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

// The head of chunked_reply(envelope(result, output)) for an output of
// `output_size` bytes: the reply's head, the chunk's size line and the
// envelope's opening. kEnvelopeTail follows the output.
std::string envelope_head(int result, std::size_t output_size) {
  const std::string_view open = result >= 0 ? kSuccessOpen : kFailureOpen;
  char size_line[32];
  const int size_length =
      snprintf(size_line, sizeof size_line, "%zx\r\n", open.size() + output_size + 1);
  std::string head(kChunkedHead);
  head.append(size_line, static_cast<std::size_t>(size_length));
  head.append(open);
  return head;
}

// Sends chunked_reply(envelope(result, output)). A long output (a listing
// of the whole identity table) is not copied: the head goes first, then the
// output as it stands, then the envelope's close and the last chunk.
void send_envelope(http_session& connection, int result, std::string output) {
  if (output.size() < kCopyLimit) {
    // One write for an ordinary reply.
    connection.send_raw(chunked_reply(envelope(result, output)));
    return;
  }
  connection.send_raw(envelope_head(result, output.size()));
  connection.send_raw(std::move(output));
  connection.send_raw(std::string(kEnvelopeTail));
}

// The same for an output held in blocks, which is never copied.
void send_envelope(http_session& connection, int result, block_text output) {
  if (output.size() < kCopyLimit) {
    send_envelope(connection, result, output.str());
    return;
  }
  connection.send_raw(envelope_head(result, output.size()));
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
      metric_count(metric::kRestCalls, "function=\"\",outcome=\"no_such_function\"");
      connection.send_raw(std::string(kNoSuchFunction));
      connection.close_after_send();
      return;
    }

    if (row->kind == kRestDeferred) {
      // The caller waits on its connection, which keeps reading; the reply
      // finds it only if it is still there.
      const bool keep_alive = request.keep_alive();
      connection.set_awaiting_reply(true);
      row->deferred(params, [connection = connection.weak_from_this(), keep_alive,
                             function = row->path](int result, block_text output) {
        run_or_exit([&] {
          count_call(function, result >= 0 ? "success" : "failure");
          const std::shared_ptr<http_session> caller = connection.lock();
          if (!caller) return;
          caller->set_awaiting_reply(false);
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
      count_call(row->path, result >= 0 ? "success" : "failure");
      send_envelope(connection, result, std::move(output));
      return;
    }

    char output[kRestBufferSize] = {};
    if (row->kind == kRestAsync) rest_write(output, connection.client_key());
    const int result = row->fixed(output, params);
    output[kRestBufferSize - 1] = '\0';
    if (row->kind == kRestAsync && result >= 0) {
      parked_requests().park(connection, std::string_view(output, strnlen(output, kActionLimit)),
                             row->path);
      return;
    }
    count_call(row->path, result >= 0 ? "success" : "failure");
    connection.send_raw(chunked_reply(envelope(result, output)));
  });
}

void restful_close(http_session& connection) {
  // Health and metrics probes come every few seconds; their closes would
  // bury the log.
  if (!connection.carried_only_probes()) {
    LOG_INFO("Restful close [key:%s]\n", connection.client_key().c_str());
  }
  parked_requests().forget(connection);
}
