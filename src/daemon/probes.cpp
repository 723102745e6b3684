#include "daemon/probes.h"

#include <chrono>
#include <string>
#include <vector>

#include "console/websocket_clients.h"
#include "devicelink/device_answers.h"
#include "devicelink/mqtt_link.h"
#include "http/rest_dispatcher.h"
#include "registry/license_db.h"
#include "registry/record_listing.h"
#include "runtime/json_text.h"
#include "runtime/main_loop.h"
#include "runtime/metrics.h"

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// Set before main runs: the daemon's start, near enough.
const std::chrono::steady_clock::time_point s_started = std::chrono::steady_clock::now();

// The device count /metrics shows, -1 before the first. It is counted on
// the main connection at start, then off the main thread after each change
// of the table and, while the page is scraped, when it is older than
// kRecountAfter (another process, such as the sqlite3 CLI, may change the
// table too). Main thread.
constexpr auto kRecountAfter = std::chrono::seconds(10);
long long s_devices = -1;
std::chrono::steady_clock::time_point s_devices_counted;
bool s_counting = false;   // a count is queued or running
bool s_recount = false;    // the table changed while it was

void recount_devices() {
  if (s_counting) {
    s_recount = true;
    return;
  }
  s_counting = true;
  count_records(main_io().get_executor(), [](long long devices) {
    s_devices = devices;
    s_devices_counted = std::chrono::steady_clock::now();
    s_counting = false;
    if (s_recount) {
      s_recount = false;
      recount_devices();
    }
  });
}

long long uptime_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          s_started)
      .count();
}

}  // namespace

void count_devices_at_start() {
  std::string error;
  s_devices = license_db_count(s_ldb_handle.get(), error);
  s_devices_counted = std::chrono::steady_clock::now();
}

void devices_changed() { recount_devices(); }

probe_reply healthz_page() {
  const bool link = mqtt_link_usable();
  std::string error;
  const bool database = license_db_check(s_ldb_handle.get(), error) == 0;
  std::string body = "{\"link\":\"";
  body += link ? "connected" : "down";
  body += "\",\"database\":\"";
  json_escape_append(body, database ? std::string_view("ok") : std::string_view(error));
  body += "\",\"uptime\":" + std::to_string(uptime_seconds()) + "}";
  return {link && database ? 200u : 503u, kJsonType, std::move(body)};
}

probe_reply metrics_page() {
  std::vector<metric_sample> gauges;
  gauges.push_back({metric::kUptime, "", static_cast<double>(uptime_seconds())});
  if (std::chrono::steady_clock::now() - s_devices_counted >= kRecountAfter) recount_devices();
  if (s_devices >= 0) gauges.push_back({metric::kDevices, "", static_cast<double>(s_devices)});
  if (const std::optional<double> age = heartbeat_age_seconds()) {
    gauges.push_back({metric::kHeartbeatAge, "", *age});
  }
  gauges.push_back({metric::kLinkUp, "", mqtt_link_usable() ? 1.0 : 0.0});
  gauges.push_back(
      {metric::kParkedRequests, "", static_cast<double>(parked_requests().waiting())});
  for (const auto& [route, count] : console_pages().count_by_route()) {
    std::string labels = "route=\"";
    labels += route.empty() ? std::string_view("other") : route;
    labels += "\"";
    gauges.push_back({metric::kConsoleClients, std::move(labels), static_cast<double>(count)});
  }
  return {200, kMetricsType, metrics_exposition(gauges)};
}

std::span<const probe_row> probe_pages() {
  static constexpr probe_row kProbes[] = {
      {"/healthz", healthz_page},
      {"/metrics", metrics_page},
  };
  return kProbes;
}
