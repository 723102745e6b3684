// The routing of plain HTTP requests: the REST API under "/api/v1", the
// embedded console files, and the static files of "./web".
#pragma once

#include <span>
#include <string_view>

#include "http/http_session.h"
#include "http/rest_dispatcher.h"

// 1 when `text` is strictly longer than `prefix` and begins with it, else 0.
int has_prefix(std::string_view text, std::string_view prefix);
// 1 when both texts have the same length and bytes, else 0.
int is_equal(std::string_view a, std::string_view b);

// Answers one request: API paths go to the dispatcher with `rest_table`,
// downloads of certificate archives are logged with the device's serial
// number, embedded files are sent as stored, everything else is served from
// the document root.
void ev_handler(quenlix::http::http_session& connection,
                const quenlix::http::string_request& request,
                std::span<const rest_row> rest_table);
