/*
 * Records counts and durations and checks the text that metrics_exposition renders from them.
 * Counters and summaries build up in process-wide state through metric_count and metric_observe,
 * whereas gauge values are passed in as samples at the moment of rendering. The fixture resets
 * that state around a test, so exact totals can be expected.
 */
#include "runtime/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class Metrics : public testing::Test {
 protected:
  void SetUp() override { metrics_reset_for_test(); }
  void TearDown() override { metrics_reset_for_test(); }

  // Matches a whole line, so "quenlix_backups_failed_total 1" is not found inside
  // "quenlix_backups_failed_total 10". The first line has no newline before it and needs the
  // separate starts_with check.
  static bool has_line(const std::string& text, const std::string& line) {
    return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
  }
};

TEST_F(Metrics, EveryFamilyHasHelpAndTypeAndUncountedSeriesShowZero) {
  const std::string text = metrics_exposition({});
  EXPECT_TRUE(has_line(text, "# TYPE quenlix_rest_calls_total counter"));
  EXPECT_TRUE(has_line(text, "# TYPE quenlix_parked_requests gauge"));
  EXPECT_TRUE(has_line(text, "# TYPE quenlix_license_import_duration_seconds summary"));
  EXPECT_TRUE(has_line(text, "quenlix_backups_stored_total 0"));
  // The label values here are fixed in advance, so the series can be shown at zero before anything
  // is counted.
  EXPECT_TRUE(has_line(text, "quenlix_device_messages_dropped_total{to=\"console\"} 0"));
  EXPECT_TRUE(has_line(text, "quenlix_certificate_updates_total{outcome=\"failure\"} 0"));
  EXPECT_TRUE(has_line(text, "quenlix_license_import_duration_seconds_sum 0"));
  EXPECT_TRUE(has_line(text, "quenlix_license_import_duration_seconds_count 0"));
  // Families with labels from calls show no series before the first.
  EXPECT_EQ(text.find("quenlix_rest_calls_total{"), std::string::npos);
}

TEST_F(Metrics, CountsObservationsAndGaugesLandUnderTheirFamilies) {
  metric_count(metric::kRestCalls, R"(function="getTutkUID",outcome="success")");
  metric_count(metric::kRestCalls, R"(function="getTutkUID",outcome="success")");
  metric_count(metric::kBackupsFailed);
  // 0.25 and 1.5 are exact in binary, so their sum prints as 1.75 without rounding noise; the
  // count is 2.
  metric_observe(metric::kImportDuration, 0.25);
  metric_observe(metric::kImportDuration, 1.5);
  // Counting a gauge, observing a counter or naming no family does nothing.
  metric_count(metric::kParkedRequests);
  metric_observe(metric::kRestCalls, 3);
  metric_count("quenlix_unknown_total");

  const metric_sample gauges[] = {{metric::kParkedRequests, "", 3},
                                  {metric::kConsoleClients, "route=\"/openbox\"", 2},
                                  {metric::kHeartbeatAge, "", 1.25}};
  const std::string text = metrics_exposition(gauges);
  EXPECT_TRUE(has_line(text,
                       "quenlix_rest_calls_total{function=\"getTutkUID\",outcome=\"success\"} 2"));
  EXPECT_TRUE(has_line(text, "quenlix_backups_failed_total 1"));
  EXPECT_TRUE(has_line(text, "quenlix_license_import_duration_seconds_sum 1.75"));
  EXPECT_TRUE(has_line(text, "quenlix_license_import_duration_seconds_count 2"));
  // The 3 comes from the sample alone; the earlier metric_count on this gauge added nothing to it.
  EXPECT_TRUE(has_line(text, "quenlix_parked_requests 3"));
  EXPECT_TRUE(has_line(text, "quenlix_console_clients{route=\"/openbox\"} 2"));
  EXPECT_TRUE(has_line(text, "quenlix_fleet_heartbeat_age_seconds 1.25"));
  EXPECT_EQ(text.find("quenlix_unknown"), std::string::npos);
  // This is how the observed 3 would look had it been stored in the counter as a series without
  // labels.
  EXPECT_EQ(text.find("quenlix_rest_calls_total 3"), std::string::npos);
  // A gauge's samples follow its own TYPE line, before the next family's.
  const std::size_t type = text.find("# TYPE quenlix_parked_requests gauge");
  const std::size_t value = text.find("quenlix_parked_requests 3");
  const std::size_t next = text.find("# HELP", type);
  EXPECT_LT(type, value);
  EXPECT_LT(value, next);
}

TEST_F(Metrics, CountsFromManyThreadsAddUpAndNewSeriesAreBounded) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) metric_count(metric::kBackupsStored);
    });
  }
  // Joining before rendering guarantees that the 4 x 1000 increments are finished. A lost update
  // would give less than 4000.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 10000; ++i) {
    // The number in the function label makes 10000 different series. The test demands that some
    // are kept and some refused, without fixing the limit.
    metric_count(metric::kRestCalls, "function=\"f" + std::to_string(i) + "\",outcome=\"success\"");
  }
  const std::string text = metrics_exposition({});
  EXPECT_TRUE(has_line(text, "quenlix_backups_stored_total 4000"));
  std::size_t series = 0;
  // The leading newline and the brace leave out the HELP and TYPE lines, which also carry the
  // family name.
  for (std::size_t at = text.find("\nquenlix_rest_calls_total{"); at != std::string::npos;
       at = text.find("\nquenlix_rest_calls_total{", at + 1)) {
    ++series;
  }
  EXPECT_GT(series, 0u);
  EXPECT_LT(series, 10000u);
}

}  // namespace
