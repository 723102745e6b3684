#include "http/rest_dispatcher.h"

#include <cstdio>
#include <cstring>

#include <boost/beast/http/verb.hpp>

#include "http/form_vars.h"
#include "runtime/logger.h"

std::mutex restful_mutex;
std::unordered_map<std::string, pending_request> restful_hashmap;

namespace {

namespace bhttp = boost::beast::http;
using quenlix::http::http_session;
using quenlix::http::string_request;

constexpr std::string_view kNoSuchFunction =
    "HTTP/1.1 500 Failed Restful command\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr std::string_view kSuccessOpen = "{\"success\":true,\"data\":";
constexpr std::string_view kFailureOpen = "{\"success\":false,\"data\":";
constexpr std::size_t kActionLimit = 31;
constexpr std::size_t kSerialNoSize = 32;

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
    LOG_INFO("URL ==> %.*s\n", static_cast<int>(path.size()), path.data());
    params = query_string;
  } else if (request.method() == bhttp::verb::post) {
    LOG_INFO("http Method : POST\n");
    LOG_INFO("URL ==> %.*s\n", static_cast<int>(path.size()), path.data());
    params = request.body();
  } else {
    // Other methods still reach their function, with the query string.
    params = query_string;
  }
  char serial_no[kSerialNoSize];
  if (mg_get_http_var(params, "SerialNo", serial_no, sizeof serial_no) > 0) {
    LOG_INFO("SerialNo : %s\n", serial_no);
  }
}

// Parks `connection` under its client key; a second request of the same
// client replaces the first.
void park(http_session& connection, const char* action) {
  std::string_view text(action, strnlen(action, kActionLimit));
  std::lock_guard lock(restful_mutex);
  auto [entry, inserted] = restful_hashmap.try_emplace(connection.client_key());
  entry->second.action = text;
  entry->second.connection = connection.weak_from_this();
  if (inserted) LOG_INFO("Insert restful_hashmap [key:%s]\n", connection.client_key().c_str());
}

}  // namespace

std::string chunked_reply(std::string_view body) {
  char size_line[32];
  const int size_length = snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  std::string reply(kChunkedHead);
  reply.append(size_line, static_cast<std::size_t>(size_length));
  reply.append(body);
  reply.append("\r\n0\r\n\r\n");
  return reply;
}

void handle_api_call(http_session& connection, const string_request& request,
                     std::span<const rest_row> table) {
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

  if (row->kind == kRestString) {
    std::string output;
    output.reserve(100);
    const int result = row->string(output, params);
    connection.send_raw(chunked_reply(envelope(result, output)));
    return;
  }

  char output[kRestBufferSize] = {};
  if (row->kind == kRestAsync) {
    snprintf(output, sizeof output, "%s", connection.client_key().c_str());
    const int result = row->fixed(output, params);
    output[kRestBufferSize - 1] = '\0';
    if (result < 0) {
      connection.send_raw(chunked_reply(envelope(result, output)));
      return;
    }
    park(connection, output);
    return;
  }
  const int result = row->fixed(output, params);
  output[kRestBufferSize - 1] = '\0';
  connection.send_raw(chunked_reply(envelope(result, output)));
}

void restful_close(http_session& connection) {
  const std::string& client_key = connection.client_key();
  LOG_INFO("Restful close [key:%s]\n", client_key.c_str());
  std::lock_guard lock(restful_mutex);
  auto entry = restful_hashmap.find(client_key);
  // A newer connection of the same key may have parked since; its entry stays.
  if (entry != restful_hashmap.end() &&
      (entry->second.connection.expired() ||
       entry->second.connection.lock().get() == &connection)) {
    restful_hashmap.erase(entry);
    LOG_INFO("Delete restful_hashmap [key:%s]\n", client_key.c_str());
  }
}
