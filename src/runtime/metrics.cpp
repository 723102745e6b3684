/*
 * Counts events in one locked map and writes them, with the caller's gauges, as Prometheus text.
 * metric_count and metric_observe look their family up in a constant table, ignore a name that is
 * missing or of another type, and pass the rest to add. A family's index in that table leads each
 * series key, so the sorted map keeps a family's series together. metrics_exposition copies the
 * map under the lock and formats the copy, so counting threads do not wait for the text.
 */
#include "runtime/metrics.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace {

enum class kind { counter, gauge, summary };

struct family_row {
  std::string_view name;
  kind type;
  std::string_view help;
  // Series shown at 0 before they count: an alert on a rate needs the series
  // from the start. "" stands for the series without labels.
  std::span<const std::string_view> seeds;
};

// One empty label set is still a seed and shows a 0; a row with {} has no seed, so kRestCalls has
// no sample line until its first call is counted.
constexpr std::string_view kNoLabels[] = {""};
// Seeds and counted labels meet as plain text: a caller must pass exactly these bytes, or its
// count becomes a second series beside a seed that stays at 0.
constexpr std::string_view kDestinations[] = {"to=\"console\"", "to=\"rest\""};
constexpr std::string_view kOutcomes[] = {"outcome=\"success\"", "outcome=\"failure\""};

// Every family the daemon exposes, in the order of the exposition.
constexpr family_row kFamilies[] = {
    {metric::kUptime, kind::gauge, "Seconds since the daemon started.", {}},
    {metric::kDevices, kind::gauge, "Device identity records in the identity table.", {}},
    {metric::kHeartbeatAge, kind::gauge,
     "Seconds since the last fleet heartbeat; absent before the first one.", {}},
    {metric::kLinkUp, kind::gauge, "1 while the device link to the broker is usable, else 0.", {}},
    {metric::kLinkReconnections, kind::counter,
     "Times the device link became usable again after its first connection.", kNoLabels},
    {metric::kParkedRequests, kind::gauge,
     "REST requests waiting for their device's answer.", {}},
    {metric::kConsoleClients, kind::gauge, "Console pages connected, by WebSocket route.", {}},
    {metric::kMessagesRelayed, kind::counter,
     "Device answers handed to the console page or parked REST request they name.",
     kDestinations},
    {metric::kMessagesDropped, kind::counter,
     "Device answers whose console page or parked REST request was not there.", kDestinations},
    {metric::kRestCalls, kind::counter, "REST calls by function and outcome.", {}},
    {metric::kBackupsStored, kind::counter, "Device database backups unpacked and stored.",
     kNoLabels},
    {metric::kBackupsFailed, kind::counter, "Device database backups that could not be stored.",
     kNoLabels},
    {metric::kCertificateUpdates, kind::counter, "Push-certificate set updates by outcome.",
     kOutcomes},
    {metric::kImportDuration, kind::summary, "Durations of licence imports.", {}},
};

// New series past this many are not kept: a bound that the daemon's own
// label values never reach.
constexpr std::size_t kSeriesLimit = 4096;

// A series: its family's row, the sample name's suffix ("_sum", "_count" of a
// summary) and its labels.
using series_key = std::tuple<std::size_t, std::string, std::string>;

std::mutex s_mutex;                       // guards s_series
std::map<series_key, double> s_series;    // counted so far

// `index` is set only on a match; callers test the returned row before they use it.
const family_row* find_family(std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    if (kFamilies[i].name == name) {
      index = i;
      return &kFamilies[i];
    }
  }
  return nullptr;
}

// Adds under the lock; a new series past the bound is dropped.
void add(std::size_t family, std::string_view suffix, std::string_view labels, double amount) {
  std::lock_guard lock(s_mutex);
  series_key key{family, std::string(suffix), std::string(labels)};
  // Looked up before the bound is tested, so a series already kept goes on counting when the map
  // is full.
  const auto found = s_series.find(key);
  if (found != s_series.end()) {
    found->second += amount;
  } else if (s_series.size() < kSeriesLimit) {
    s_series.emplace(std::move(key), amount);
  }
}

// A value as the text format writes it: whole numbers without a fraction.
void append_value(std::string& text, double value) {
  if (std::isnan(value)) {
    text += "NaN";
    return;
  }
  char number[64];
  // 3.0 prints as "3" and 0.25 as "0.25"; from 1e15 on a whole number takes the other branch,
  // which keeps nine significant digits and gives "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(number, sizeof number, "%.0f", value);
  } else {
    snprintf(number, sizeof number, "%.9g", value);
  }
  text += number;
}

// Labels go in verbatim, so quotes and escapes must already be there: the labels to="rest" with
// value 2 end the line in {to="rest"} 2.
void append_sample(std::string& text, std::string_view name, std::string_view suffix,
                   std::string_view labels, double value) {
  text.append(name);
  text.append(suffix);
  if (!labels.empty()) {
    text.push_back('{');
    text.append(labels);
    text.push_back('}');
  }
  text.push_back(' ');
  append_value(text, value);
  text.push_back('\n');
}

constexpr std::string_view type_name(kind type) {
  switch (type) {
    case kind::counter:
      return "counter";
    case kind::gauge:
      return "gauge";
    case kind::summary:
      return "summary";
  }
  return "untyped";
}

}  // namespace

void metric_count(std::string_view family, std::string_view labels, double amount) {
  std::size_t index = 0;
  const family_row* row = find_family(family, index);
  // Gauges are turned away here as well: their values come only through the argument of
  // metrics_exposition.
  if (row == nullptr || row->type != kind::counter) return;
  add(index, "", labels, amount);
}

void metric_observe(std::string_view family, double value) {
  std::size_t index = 0;
  const family_row* row = find_family(family, index);
  if (row == nullptr || row->type != kind::summary) return;
  // Observations of 1.5 and 2 leave _sum at 3.5 and _count at 2; each of the two takes its own
  // entry of kSeriesLimit.
  add(index, "_sum", "", value);
  add(index, "_count", "", 1);
}

std::string metrics_exposition(std::span<const metric_sample> gauges) {
  std::map<series_key, double> series;
  {
    std::lock_guard lock(s_mutex);
    series = s_series;
  }
  std::string text;
  text.reserve(4096);
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    const family_row& row = kFamilies[i];
    text.append("# HELP ").append(row.name).append(" ").append(row.help).append("\n");
    text.append("# TYPE ").append(row.name).append(" ").append(type_name(row.type)).append("\n");
    if (row.type == kind::summary) {
      for (std::string_view suffix : {"_sum", "_count"}) {
        const auto found = series.find({i, std::string(suffix), ""});
        append_sample(text, row.name, suffix, "", found == series.end() ? 0 : found->second);
      }
      continue;
    }
    // try_emplace leaves a counted value as it is. The zeros go into the copy alone, so seeds use
    // up none of kSeriesLimit.
    for (std::string_view seed : row.seeds) series.try_emplace({i, "", std::string(seed)}, 0);
    // Empty strings sort first, so this finds the family's first series; the walk ends where the
    // next family's index begins.
    for (auto at = series.lower_bound({i, "", ""});
         at != series.end() && std::get<0>(at->first) == i; ++at) {
      append_sample(text, row.name, "", std::get<2>(at->first), at->second);
    }
    // Samples keep the caller's order. A family without any still has its HELP and TYPE lines, and
    // a sample whose family is not in the table is left out.
    for (const metric_sample& sample : gauges) {
      if (sample.family == row.name) append_sample(text, row.name, "", sample.labels, sample.value);
    }
  }
  return text;
}

// Seeded series show 0 again afterwards, since seeds are added at each reading.
void metrics_reset_for_test() {
  std::lock_guard lock(s_mutex);
  s_series.clear();
}
