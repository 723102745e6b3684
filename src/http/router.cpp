#include "http/router.h"

#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/embedded_files.h"
#include "http/form_vars.h"
#include "http/static_files.h"
#include "runtime/logger.h"
#include "runtime/web_paths.h"

namespace {

using quenlix::http::http_session;
using quenlix::http::string_request;

constexpr std::string_view kApiPrefix = "/api/v1";

// The request path is looked at through buffers of these sizes: a longer
// path can name no watched download and no embedded file.
constexpr std::size_t kPathBufferSize = 136;
constexpr std::size_t kEmbeddedNameSize = 128;
constexpr std::size_t kSerialNoSize = 32;

// A device that names its serial number when it fetches a watched file is
// logged, so an operator can tell which devices have fetched a new one.
void watch_download(std::span<const std::string_view> watched, std::string_view path,
                    std::string_view query) {
  for (std::string_view row : watched) {
    if (path.substr(0, row.size()) != row) continue;
    char serial_no[kSerialNoSize];
    if (mg_get_http_var(query, "SerialNo", serial_no, sizeof serial_no) > 0) {
      LOG_INFO("SerialNo : %s Download file:%.*s\n", serial_no, static_cast<int>(row.size()),
               row.data());
    }
    return;
  }
}

}  // namespace

int has_prefix(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix ? 1 : 0;
}

int is_equal(std::string_view a, std::string_view b) { return a == b ? 1 : 0; }

void ev_handler(http_session& connection, const string_request& request,
                const http_routes& routes) {
  const std::string_view target = request.target();
  const std::size_t query_start = target.find('?');
  const std::string_view full_path = target.substr(0, query_start);
  const std::string_view query =
      query_start == std::string_view::npos ? std::string_view() : target.substr(query_start + 1);

  if (has_prefix(full_path, kApiPrefix)) {
    handle_api_call(connection, request, routes.rest_table);
    return;
  }

  const std::string_view path = full_path.substr(0, kPathBufferSize - 1);
  watch_download(routes.watched_downloads, path, query);

  if (path.size() < kEmbeddedNameSize) {
    const std::string name(path);
    fs_file file{};
    if (fs_open(&file, name.c_str()) == 0) {
      connection.send_raw(std::string(file.data, file.len));
      fs_close(&file);
      connection.close_after_send();
      return;
    }
  }

  namespace bhttp = boost::beast::http;
  const quenlix::http::file_preconditions preconditions{
      request[bhttp::field::if_none_match], request[bhttp::field::if_modified_since],
      request[bhttp::field::range], request[bhttp::field::if_range]};
  quenlix::http::static_reply reply = quenlix::http::serve_static(
      target, request.version(), request.keep_alive(), request.method() == bhttp::verb::head,
      kDocumentRoot, preconditions);
  if (auto* file = std::get_if<quenlix::http::file_reply>(&reply)) {
    connection.send_file(std::move(*file));
  } else {
    connection.send(std::move(std::get<bhttp::message_generator>(reply)));
  }
}
