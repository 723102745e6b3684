// What one log line costs: the time per line into the file sink, and the C++
// heap allocations per line (counted through the global operator new; the
// logger itself writes through stdio into buffers that exist already).
#include <benchmark/benchmark.h>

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
