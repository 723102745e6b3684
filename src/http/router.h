// The routing of plain HTTP requests: the REST API under "/api/v1", the
// embedded console files, and the static files of "./web".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/http_session.h"
#include "http/rest_dispatcher.h"

// 1 when `text` is strictly longer than `prefix` and begins with it, else 0.
int has_prefix(std::string_view text, std::string_view prefix);
// 1 when both texts have the same length and bytes, else 0.
int is_equal(std::string_view a, std::string_view b);

// A page the daemon answers about itself (its health, its metrics): made on
// the main thread for every GET or HEAD of the path, cheaply, logging
// nothing.
struct probe_reply {
  unsigned status;                // 200, or 503 when the daemon cannot serve
  std::string_view content_type;
  std::string body;
};
struct probe_row {
  std::string_view path;  // compared exactly
  probe_reply (*answer)();
};

// What the daemon routes besides its files; wired at start-up, it must
// outlive every connection.
struct http_routes {
  std::span<const rest_row> rest_table;  // the functions under "/api/v1"
  // Paths under the document root ("/pem/...") whose downloads are logged
  // with the serial number the device names in the query. A request path
  // matches a row it begins with.
  std::span<const std::string_view> watched_downloads;
  // Paths outside "/api/v1" answered by the daemon itself, ahead of any file.
  std::span<const probe_row> probes = {};
};

// Answers one request on the main thread: probes answer for themselves
// (405 for a method other than GET and HEAD), API paths go to the dispatcher
// with the REST table, watched downloads are logged with the device's serial
// number, embedded files are sent as stored, everything else is served from
// the document root.
void ev_handler(quenlix::http::http_session& connection,
                const quenlix::http::string_request& request, const http_routes& routes);
