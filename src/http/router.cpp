#include "http/router.h"

#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/embedded_files.h"
#include "http/form_vars.h"
#include "http/static_files.h"
#include "runtime/config.h"
#include "runtime/log_escape.h"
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
      LOG_INFO("SerialNo : %s Download file:%.*s\n", log_escape(serial_no).c_str(),
               static_cast<int>(row.size()),
               row.data());
    }
    return;
  }
}

const probe_row* find_probe(std::span<const probe_row> probes, std::string_view path) {
  for (const probe_row& row : probes) {
    if (row.path == path) return &row;
  }
  return nullptr;
}

// The probe's reply as an ordinary HTTP/1.1 response; the connection stays
// open when the client keeps it alive.
void answer_probe(http_session& connection, const string_request& request, const probe_row& row) {
  namespace bhttp = boost::beast::http;
  const bool head = request.method() == bhttp::verb::head;
  probe_reply reply{405, "text/plain", "Method Not Allowed\n"};
  if (request.method() == bhttp::verb::get || head) reply = row.answer();
  bhttp::response<bhttp::string_body> response(static_cast<bhttp::status>(reply.status),
                                               request.version());
  response.set(bhttp::field::content_type, reply.content_type);
  response.set(bhttp::field::cache_control, "no-store");
  if (reply.status == 405) response.set(bhttp::field::allow, "GET, HEAD");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(reply.body);
  response.prepare_payload();
  if (head) response.body().clear();  // the length stays that of the body
  connection.send(std::move(response));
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

  if (const probe_row* probe = find_probe(routes.probes, full_path)) {
    connection.note_request(true);
    answer_probe(connection, request, *probe);
    return;
  }
  connection.note_request(false);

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

  // Uploaded private keys wait in the staging directory for the
  // certificate update: nothing downloads from there.
  const quenlix::http::static_policy policy{
      .directory_listing = g_uConfig.web_directory_listing != 0,
      .private_dir = kUploadDirName,
  };
  namespace bhttp = boost::beast::http;
  const quenlix::http::file_preconditions preconditions{
      request[bhttp::field::if_none_match], request[bhttp::field::if_modified_since],
      request[bhttp::field::range], request[bhttp::field::if_range]};
  quenlix::http::static_reply reply = quenlix::http::serve_static(
      target, request.version(), request.keep_alive(), request.method() == bhttp::verb::head,
      kDocumentRoot, policy, preconditions);
  if (auto* file = std::get_if<quenlix::http::file_reply>(&reply)) {
    connection.send_file(std::move(*file));
  } else {
    connection.send(std::move(std::get<bhttp::message_generator>(reply)));
  }
}
