#include "http/router.h"

#include <cstring>
#include <string>

#include <boost/beast/http/verb.hpp>

#include "http/embedded_files.h"
#include "http/form_vars.h"
#include "http/static_files.h"
#include "runtime/logger.h"

namespace {

using quenlix::http::http_session;
using quenlix::http::string_request;

constexpr std::string_view kApiPrefix = "/api/v1";
constexpr const char* kDocumentRoot = "./web";

// Downloads of the published certificate archives; a device that names its
// serial number in the query is logged, so an operator can tell which
// devices have fetched a new certificate.
constexpr std::string_view DownLoadFileName[] = {
    "/pem/apns_pushkit.pem.gz",
    "/pem/apns_notification.pem.gz",
    "/pem/Tirsa_Kelmo/kelmo_key.pem.gz",
    "/pem/Tirsa_Kelmo/kelmo_services.pem.gz",
    "/pem/Tirsa_Vantorel/vantorel_key.pem.gz",
    "/pem/Tirsa_Vantorel/vantorel_services.pem.gz",
    "/pem/Tirsa_Kelmo/kelmo_key_nt.pem.gz",
    "/pem/Tirsa_Kelmo/kelmo_services_nt.pem.gz",
    "/pem/Tirsa_Vantorel/vantorel_key_nt.pem.gz",
    "/pem/Tirsa_Vantorel/vantorel_services_nt.pem.gz",
    "/pem/mosli_Kelmo/kelmo_key.pem.gz",
    "/pem/mosli_Kelmo/kelmo_services.pem.gz",
    "/pem/mosli_Vantorel/vantorel_key.pem.gz",
    "/pem/mosli_Vantorel/vantorel_services.pem.gz",
    "/pem/mosli_Kelmo/kelmo_key_nt.pem.gz",
    "/pem/mosli_Kelmo/kelmo_services_nt.pem.gz",
    "/pem/mosli_Vantorel/vantorel_key_nt.pem.gz",
    "/pem/mosli_Vantorel/vantorel_services_nt.pem.gz",
};

// The request path is looked at through buffers of these sizes: a longer
// path can name no watched download and no embedded file.
constexpr std::size_t kPathBufferSize = 136;
constexpr std::size_t kEmbeddedNameSize = 128;
constexpr std::size_t kSerialNoSize = 32;

void watch_download(std::string_view path, std::string_view query) {
  for (std::string_view row : DownLoadFileName) {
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
                std::span<const rest_row> rest_table) {
  const std::string_view target = request.target();
  const std::size_t query_start = target.find('?');
  const std::string_view full_path = target.substr(0, query_start);
  const std::string_view query =
      query_start == std::string_view::npos ? std::string_view() : target.substr(query_start + 1);

  if (has_prefix(full_path, kApiPrefix)) {
    handle_api_call(connection, request, rest_table);
    return;
  }

  const std::string_view path = full_path.substr(0, kPathBufferSize - 1);
  watch_download(path, query);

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

  connection.send(quenlix::http::serve_static(target, request.version(), request.keep_alive(),
                                              request.method() == boost::beast::http::verb::head,
                                              kDocumentRoot));
}
