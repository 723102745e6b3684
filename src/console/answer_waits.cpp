#include "console/answer_waits.h"

#include "console/console_log.h"
#include "console/websocket_clients.h"
#include "runtime/config.h"
#include "runtime/guard.h"
#include "runtime/main_loop.h"

namespace {

// The most answers one page waits for at once.
constexpr std::size_t kWaitsPerPage = 32;

}  // namespace

// The timers run on main_io(), which is made first so that it outlives them.
answer_waits::answer_waits() { main_io(); }

void answer_waits::expect(const std::string& client_key) {
  if (g_uConfig.device_answer_timeout <= 0) return;
  page& waits = pages_[client_key];
  if (waits.deadlines.size() >= kWaitsPerPage) return;
  waits.deadlines.push_back(std::chrono::steady_clock::now() +
                            std::chrono::seconds(g_uConfig.device_answer_timeout));
  if (waits.deadlines.size() == 1) arm(client_key, waits);
}

void answer_waits::answered(const std::string& client_key) {
  const auto found = pages_.find(client_key);
  if (found == pages_.end()) return;
  found->second.deadlines.pop_front();
  if (found->second.deadlines.empty()) {
    pages_.erase(found);  // its timer is cancelled with it
    return;
  }
  arm(client_key, found->second);
}

void answer_waits::forget(const std::string& client_key) { pages_.erase(client_key); }

std::size_t answer_waits::size() const {
  std::size_t count = 0;
  for (const auto& [key, waits] : pages_) count += waits.deadlines.size();
  return count;
}

void answer_waits::arm(const std::string& client_key, page& waits) {
  // A new timer for each deadline: the handler of a cancelled one still runs
  // (aborted) and must find nothing of its own to act on.
  waits.timer = std::make_unique<boost::asio::steady_timer>(main_io(), waits.deadlines.front());
  waits.timer->async_wait([this, client_key](boost::system::error_code error) {
    if (!error) expire(client_key);
  });
}

void answer_waits::expire(const std::string& client_key) {
  run_or_exit([&] {
    const auto found = pages_.find(client_key);
    if (found == pages_.end()) return;
    auto& deadlines = found->second.deadlines;
    const auto now = std::chrono::steady_clock::now();
    std::size_t overdue = 0;
    while (!deadlines.empty() && deadlines.front() <= now) {
      deadlines.pop_front();
      ++overdue;
    }
    for (std::size_t i = 0; i < overdue; ++i) {
      if (!console_pages().send_to(client_key, kNoDeviceAnswerNotice)) break;
      LOG_FROM(kConsoleLogSource, "No device answer [key:%s] ===> %.*s\n", client_key.c_str(),
               static_cast<int>(kNoDeviceAnswerNotice.size()), kNoDeviceAnswerNotice.data());
    }
    if (deadlines.empty()) {
      pages_.erase(found);
    } else {
      arm(client_key, found->second);
    }
  });
}

answer_waits& console_waits() {
  static answer_waits waits;
  return waits;
}

bool relay_device_answer(const std::string& client_key, std::string_view text) {
  console_waits().answered(client_key);
  return console_pages().send_to(client_key, text);
}
