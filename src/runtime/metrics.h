// The daemon's counters, read by GET /metrics in the Prometheus text format.
// Every family the daemon exposes stands once in the table of metrics.cpp
// with its type and help; a module counts an event where it happens with
// one call. Any thread may count.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace metric {
// Counters.
inline constexpr std::string_view kLinkReconnections = "quenlix_device_link_reconnections_total";
inline constexpr std::string_view kMessagesRelayed = "quenlix_device_messages_relayed_total";
inline constexpr std::string_view kMessagesDropped = "quenlix_device_messages_dropped_total";
inline constexpr std::string_view kRestCalls = "quenlix_rest_calls_total";
inline constexpr std::string_view kBackupsStored = "quenlix_backups_stored_total";
inline constexpr std::string_view kBackupsFailed = "quenlix_backups_failed_total";
inline constexpr std::string_view kCertificateUpdates = "quenlix_certificate_updates_total";
// A summary (sum and count of seconds).
inline constexpr std::string_view kImportDuration = "quenlix_license_import_duration_seconds";
// Gauges, measured when the metrics are read.
inline constexpr std::string_view kDevices = "quenlix_devices";
inline constexpr std::string_view kHeartbeatAge = "quenlix_fleet_heartbeat_age_seconds";
inline constexpr std::string_view kLinkUp = "quenlix_device_link_up";
inline constexpr std::string_view kParkedRequests = "quenlix_parked_requests";
inline constexpr std::string_view kConsoleClients = "quenlix_console_clients";
inline constexpr std::string_view kUptime = "quenlix_uptime_seconds";
}  // namespace metric

// Adds `amount` to the counter `family` with `labels`, the inside of the
// braces as Prometheus writes them (`function="getTutkUID",outcome="success"`),
// or none. Label values come from the daemon's own tables, never from a
// request, so the number of series stays small; past a fixed bound new
// series are not kept. A family the table does not know is ignored.
void metric_count(std::string_view family, std::string_view labels = {}, double amount = 1);

// Adds one observation of `value` to the summary `family`.
void metric_observe(std::string_view family, double value);

// A value measured at the moment of reading.
struct metric_sample {
  std::string_view family;
  std::string labels;  // as for metric_count
  double value;
};

// The whole exposition: every family of the table in order, with its HELP
// and TYPE lines, its counted series and the `gauges` that belong to it.
// A counter without labels that has not counted yet shows 0.
std::string metrics_exposition(std::span<const metric_sample> gauges);

// Forgets every count. For tests.
void metrics_reset_for_test();
