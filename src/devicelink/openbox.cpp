// The box-opening exchange: four values, changed by the box's answers, the
// operator and the page's greeting (all on the main thread) and by the
// countdown (heartbeat thread). The lock is for the countdown: each change is
// applied whole under it, and no other lock is taken while it is held.
#include "devicelink/openbox.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "runtime/json_text.h"

namespace {

constexpr int32_t kIdleStep = 255;
constexpr int32_t kLastStep = 4;
constexpr int32_t kCountdownTicks = 120;  // 4 minutes of 2-second ticks
// The widths the box's values are kept in. A longer value is cut to fit: a
// box sends a token of at most 31 characters and a 13-character serial
// number, so only a faulty box loses characters, and the exchange goes on
// with what fits instead of refusing the answer.
constexpr std::size_t kTokenWidth = 31;
constexpr std::size_t kSerialWidth = 23;

constexpr const char* kGreetingTemplate =
    "{\"ProcessStep\":\"%d\",\"Token\":\"%s\",\"SerialNo\":\"%s\"}";

std::mutex s_exchange_mutex;  // the exchange lock
openbox_state s_exchange;     // guarded by s_exchange_mutex

std::string fit(std::string_view value, std::size_t width) {
  return std::string(value.substr(0, width));
}

// The part of T1 and T2 that names the box: a named box re-arms the
// countdown; an empty name clears the box but leaves the countdown.
void take_serial(openbox_state& state, std::optional<std::string_view> serial_no) {
  if (!serial_no) return;
  state.cur_serialno = fit(*serial_no, kSerialWidth);
  if (!state.cur_serialno.empty()) state.cur_token_cnt = kCountdownTicks;
}

void take_step(openbox_state& state, std::string_view processstep) {
  if (const std::optional<int32_t> step = openbox_step(processstep)) state.cur_processstep = *step;
}

void go_idle(openbox_state& state) {
  state.cur_processstep = kIdleStep;
  state.system_token.clear();
  state.cur_serialno.clear();
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

openbox_state openbox_snapshot() {
  std::lock_guard lock(s_exchange_mutex);
  return s_exchange;
}

std::optional<int32_t> openbox_step(std::string_view processstep) {
  std::size_t i = 0;
  while (i < processstep.size() && is_blank(processstep[i])) ++i;
  bool negative = false;
  if (i < processstep.size() && (processstep[i] == '+' || processstep[i] == '-')) {
    negative = processstep[i] == '-';
    ++i;
  }
  // Saturates at the 32-bit range: a huge number is above 4 (no step), a
  // huge negative one is still a number not above 4.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (; i < processstep.size() && processstep[i] >= '0' && processstep[i] <= '9'; ++i) {
    magnitude = std::min(kLimit, magnitude * 10 + (processstep[i] - '0'));
  }
  const int64_t value = negative ? -magnitude : std::min(magnitude, kLimit - 1);
  if (value > kLastStep) return std::nullopt;
  return static_cast<int32_t>(value);
}

void openbox_token_answer(std::string_view token, std::optional<std::string_view> serial_no,
                          std::string_view processstep) {
  if (token.empty()) return;  // an answer without a token changes nothing
  std::lock_guard lock(s_exchange_mutex);
  take_serial(s_exchange, serial_no);
  s_exchange.system_token = fit(token, kTokenWidth);
  take_step(s_exchange, processstep);
}

void openbox_step_answer(std::optional<std::string_view> serial_no, std::string_view processstep) {
  std::lock_guard lock(s_exchange_mutex);
  take_serial(s_exchange, serial_no);
  take_step(s_exchange, processstep);
}

std::string openbox_greeting() {
  std::lock_guard lock(s_exchange_mutex);
  const std::string token = json_escape(s_exchange.system_token);
  const std::string serial = json_escape(s_exchange.cur_serialno);
  const int length = std::snprintf(nullptr, 0, kGreetingTemplate, s_exchange.cur_processstep,
                                   token.c_str(), serial.c_str());
  std::string greeting(static_cast<std::size_t>(length), '\0');
  std::snprintf(greeting.data(), greeting.size() + 1, kGreetingTemplate,
                s_exchange.cur_processstep, token.c_str(), serial.c_str());
  // A page that (re)opens while a box is named keeps the exchange alive.
  if (!s_exchange.cur_serialno.empty()) s_exchange.cur_token_cnt = kCountdownTicks;
  return greeting;
}

void openbox_stop() {
  std::lock_guard lock(s_exchange_mutex);
  go_idle(s_exchange);
}

void openbox_time_check() {
  std::lock_guard lock(s_exchange_mutex);
  if (s_exchange.cur_token_cnt <= 0) return;
  if (--s_exchange.cur_token_cnt == 0) go_idle(s_exchange);
}

void openbox_reset_for_test() {
  std::lock_guard lock(s_exchange_mutex);
  s_exchange = openbox_state{};
}
