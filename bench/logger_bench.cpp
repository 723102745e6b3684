// What one log line costs: the time per line into the file sink, and the C++
// heap allocations per line (counted through the global operator new; the
// logger itself writes through stdio into buffers that exist already). The
// event benchmarks log the eight lines of one request and let the main
// io_context run the flush, lines written at once or held per event.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "runtime/logger.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ 12 takes the free() below for a mismatch with the replaced new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void BM_LogLineToFile(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quenlix-bench";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "bench.log").string();
  logger_reset_for_test();
  logger_initFileLogger(file.c_str(), 64L * 1024 * 1024, 1);
  logeger_option(LogOption_Level | LogOption_Time);

  const long before = g_allocations.load();
  for (auto _ : state) {
    LOG_INFO("SQLite DataBase : %s\n", "./locallicense.db");
  }
  state.counters["allocs/line"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  logger_reset_for_test();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogLineToFile);

// One handled request's lines, as a getTutkUID logs them.
void log_request_lines() {
  LOG_FROM("http_restful_server", "uri: %s\n", "/getTutkUID");
  LOG_FROM("http_restful_server", "query: %s\n", "SerialNo=0123456789AB&MAC=00:11:22:33:44:55");
  LOG_FROM("license_db", "SerialNo: %s\n", "0123456789AB");
  LOG_FROM("license_db", "MAC: %s\n", "00:11:22:33:44:55");
  LOG_FROM("license_db", "select %s\n", "ok");
  LOG_FROM("license_db", "UID: %s\n", "ABCDEFGHIJKLMNOPQRST");
  LOG_FROM("http_restful_server", "result: %d\n", 0);
  LOG_FROM("http_restful_server", "reply %zu bytes\n", static_cast<std::size_t>(96));
}
constexpr int kLinesPerRequest = 8;

// `held`: the lines of each event are held and written by the posted flush.
void run_events(benchmark::State& state, bool held) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quenlix-bench";
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "bench.log").string();
  logger_reset_for_test();
  logger_initFileLogger(file.c_str(), 64L * 1024 * 1024, 1);
  logeger_option(LogOption_Level | LogOption_Time);
  boost::asio::io_context io;
  if (held) logger_batch_events(io);

  for (auto _ : state) {
    boost::asio::post(io, log_request_lines);
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRequest);
  logger_reset_for_test();
  std::filesystem::remove_all(dir);
}

void BM_RequestLinesAtOnce(benchmark::State& state) { run_events(state, false); }
BENCHMARK(BM_RequestLinesAtOnce);

void BM_RequestLinesHeldPerEvent(benchmark::State& state) { run_events(state, true); }
BENCHMARK(BM_RequestLinesHeldPerEvent);

void BM_LogLineBelowLevel(benchmark::State& state) {
  logger_reset_for_test();
  logger_setLevel(LogLevel_WARN);
  for (auto _ : state) {
    LOG_INFO("dropped %d\n", 1);
  }
  logger_reset_for_test();
}
BENCHMARK(BM_LogLineBelowLevel);

}  // namespace

BENCHMARK_MAIN();
