// The one box-opening exchange of the daemon, shared by every "/openbox"
// page. Every transition is applied whole under the exchange lock, and
// readers get a copy, so a command never mixes an old token with a new box.
// The main thread calls everything here but openbox_time_check, which the
// heartbeat thread calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct openbox_state {
  int32_t cur_processstep = 255;  // 0..4 during an exchange, 255 idle
  std::string system_token;       // at most 31 characters
  std::string cur_serialno;       // at most 23 characters
  int32_t cur_token_cnt = 0;      // 2-second ticks left; 120 when refreshed
};

// A copy of the state, taken under the lock.
openbox_state openbox_snapshot();

// The step a "processstep" text names, when it is one the exchange takes:
// decimal with optional blanks and sign, no digits reading as 0; a number
// above 4 is no step.
std::optional<int32_t> openbox_step(std::string_view processstep);

// T1: the box answered "GetToken" with a non-empty `token`.
void openbox_token_answer(std::string_view token, std::optional<std::string_view> serial_no,
                          std::string_view processstep);
// T2: the box answered one of the four step commands.
void openbox_step_answer(std::optional<std::string_view> serial_no, std::string_view processstep);
// The "/openbox" greeting built from the state; T3 re-arms the countdown
// afterwards when a box is named. Both under one lock.
std::string openbox_greeting();
// T4: the operator ended the exchange.
void openbox_stop();
// T5: one tick of the countdown (the heartbeat thread, every 2 seconds).
void openbox_time_check();
// Back to the start-up state. For tests.
void openbox_reset_for_test();
