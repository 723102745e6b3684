// The box-opening exchange: its transitions, the "processstep" reading rule,
// the greeting, and that no reader ever sees half a transition.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devicelink/openbox.h"

namespace {

// The two boxes have different serials so that a test can tell a kept box from a replaced one.
// Both serials and the token are short enough to be stored uncut.
constexpr const char* kBox = "2000155667788";
constexpr const char* kOtherBox = "2000199887766";
constexpr const char* kToken = "tk-7f3a";

// Drives the countdown directly, with no timer and no waiting. Each call takes one off a running
// count, so five ticks after a box is named turn 120 into 115.
void ticks(int n) {
  for (int i = 0; i < n; ++i) openbox_time_check();
}

// A box that has answered "GetToken" for itself at step 0.
void box_found() { openbox_token_answer(kToken, kBox, "0"); }

// Events run from the reset state, and the whole resulting state is compared. A case therefore
// also proves which fields its events left alone.
struct transition_case {
  const char* name;
  std::function<void()> events;
  // Filled by position as step, token, serial, count. Token and serial are both text, so swapping
  // them still compiles.
  openbox_state expected;
};

// States are compared through this text, so a failure prints all four fields at once. A field
// added to openbox_state goes unchecked until it is added here too.
std::string describe(const openbox_state& s) {
  return "{step " + std::to_string(s.cur_processstep) + ", token '" + s.system_token +
         "', serial '" + s.cur_serialno + "', count " + std::to_string(s.cur_token_cnt) + "}";
}

// The exchange is process-wide state, not an object owned by the fixture. It is reset on both
// sides of a case so that a leftover box or countdown can't reach the next one.
class OpenboxExchange : public testing::TestWithParam<transition_case> {
 protected:
  void SetUp() override { openbox_reset_for_test(); }
  void TearDown() override { openbox_reset_for_test(); }
};

TEST_P(OpenboxExchange, EndsInTheExpectedState) {
  GetParam().events();
  EXPECT_EQ(describe(openbox_snapshot()), describe(GetParam().expected));
}

// Longer than what the state keeps: of 40 token characters 31 remain, and of 30 serial characters
// 23.
const std::string kLongToken(40, 't');
const std::string kLongSerial(30, '7');

INSTANTIATE_TEST_SUITE_P(
    Transitions, OpenboxExchange,
    testing::Values(
        transition_case{"StartsIdle", [] {}, {255, "", "", 0}},
        transition_case{"TokenAnswerNamingTheBoxStartsTheExchange", box_found,
                        {0, kToken, kBox, 120}},
        transition_case{"TokenAnswerWithoutSerialKeepsBoxAndCountdown",
                        [] {
                          // An absent serial differs from an empty one: nullopt keeps the box and
                          // its count (120 - 5 = 115), while "" in the next case clears the box
                          // and starts no countdown.
                          box_found();
                          ticks(5);
                          openbox_token_answer("tk-new", std::nullopt, "1");
                        },
                        {1, "tk-new", kBox, 115}},
        transition_case{"TokenAnswerWithEmptySerialClearsTheBoxWithoutArming",
                        [] { openbox_token_answer(kToken, "", "0"); },
                        {0, kToken, "", 0}},
        transition_case{"TokenAnswerWithoutTokenChangesNothing",
                        [] {
                          // An empty token voids the whole answer. The other box and step 2 it
                          // carries are dropped as well, and the count stays at 120 - 3 = 117.
                          box_found();
                          ticks(3);
                          openbox_token_answer("", kOtherBox, "2");
                        },
                        {0, kToken, kBox, 117}},
        transition_case{"StepAnswerMovesTheStepAndKeepsTokenAndCountdown",
                        [] {
                          box_found();
                          ticks(10);
                          openbox_step_answer(std::nullopt, "1");
                        },
                        {1, kToken, kBox, 110}},
        transition_case{"StepAnswerNamingABoxRearmsTheCountdown",
                        [] {
                          // Naming a box puts the count back to 120 instead of leaving 110. The
                          // token stays, even though the box is now a different one.
                          box_found();
                          ticks(10);
                          openbox_step_answer(kOtherBox, "2");
                        },
                        {2, kToken, kOtherBox, 120}},
        transition_case{"StepAboveFourLeavesTheStep",
                        [] {
                          box_found();
                          openbox_step_answer(std::nullopt, "9");
                        },
                        {0, kToken, kBox, 120}},
        transition_case{"TokenAnswerWithStepAboveFourStillTakesTokenAndBox",
                        [] { openbox_token_answer(kToken, kBox, "9"); },
                        {255, kToken, kBox, 120}},
        transition_case{"NegativeStepIsTaken",
                        [] {
                          // Only the upper end of the step is bounded, so -1 replaces step 0.
                          box_found();
                          openbox_step_answer(std::nullopt, "-1");
                        },
                        {-1, kToken, kBox, 120}},
        transition_case{"StopEndsTheExchangeAndLeavesTheCountdownRunning",
                        [] {
                          box_found();
                          ticks(4);
                          openbox_stop();
                        },
                        {255, "", "", 116}},
        transition_case{"CountdownEndAfterStopLeavesItIdle",
                        [] {
                          // Stopping leaves the count at 120, so these ticks take it to zero with
                          // the exchange already idle. Running out must then change nothing else.
                          box_found();
                          openbox_stop();
                          ticks(120);
                        },
                        {255, "", "", 0}},
        transition_case{"CountdownRunsOutAfter120Ticks",
                        [] {
                          // A step answer without a serial doesn't rearm, so the count is still
                          // 120 here and the last tick is the one that returns the exchange to
                          // idle.
                          box_found();
                          openbox_step_answer(std::nullopt, "3");
                          ticks(120);
                        },
                        {255, "", "", 0}},
        transition_case{"CountdownOneTickShortKeepsTheExchange",
                        [] {
                          box_found();
                          ticks(119);
                        },
                        {0, kToken, kBox, 1}},
        transition_case{"TickWithoutCountdownChangesNothing",
                        [] {
                          // No box was named, so the count is already 0. Idling comes from a
                          // running count reaching zero, not from its being zero; otherwise the
                          // first tick would wipe step 3.
                          openbox_step_answer(std::nullopt, "3");
                          ticks(5);
                        },
                        {3, "", "", 0}},
        transition_case{"OverlongTokenAndSerialAreCutToFit",
                        [] { openbox_token_answer(kLongToken, kLongSerial, "0"); },
                        {0, std::string(31, 't'), std::string(23, '7'), 120}}),
    [](const testing::TestParamInfo<transition_case>& info) { return info.param.name; });

struct step_case {
  const char* text;
  std::optional<int32_t> step;  // nullopt: no step
};

TEST(OpenboxStep, ReadsDecimalWithBlanksAndSignAndRefusesAboveFour) {
  // Leading blanks and one sign are skipped, then digits are read up to the first other character,
  // so "1 2" gives 1. Text without digits gives 0, not "no step". Values too large for 32 bits are
  // refused like any step above four, while those too small become INT32_MIN.
  const step_case cases[] = {
      {"0", 0},        {"4", 4},          {"5", std::nullopt},
      {"9", std::nullopt}, {"255", std::nullopt}, {"-1", -1},
      {"  3", 3},      {"\t2", 2},        {"+2", 2},
      {"04", 4},       {"2abc", 2},       {"1 2", 1},
      {" -7x", -7},    {"abc", 0},        {"", 0},
      {"-", 0},        {"+", 0},          {"- 3", 0},
      {"99999999999", std::nullopt},      {"-99999999999", INT32_MIN},
      {"2147483647", std::nullopt},       {"-2147483648", INT32_MIN},
  };
  for (const step_case& c : cases) {
    SCOPED_TRACE(std::string("processstep \"") + c.text + "\"");
    EXPECT_EQ(openbox_step(c.text), c.step);
  }
}

struct greeting_case {
  const char* name;
  std::function<void()> events;
  std::string greeting;
  // Kept apart from the greeting because building it can itself change the count.
  int32_t count_after;  // cur_token_cnt once the greeting is built
};

class OpenboxGreeting : public testing::TestWithParam<greeting_case> {
 protected:
  void SetUp() override { openbox_reset_for_test(); }
  void TearDown() override { openbox_reset_for_test(); }
};

TEST_P(OpenboxGreeting, ShowsTheStateAndRearmsOnlyWhenABoxIsNamed) {
  GetParam().events();
  // The greeting has to be built before the snapshot is taken, since the rearming under test is
  // its side effect.
  EXPECT_EQ(openbox_greeting(), GetParam().greeting);
  EXPECT_EQ(openbox_snapshot().cur_token_cnt, GetParam().count_after);
}

INSTANTIATE_TEST_SUITE_P(
    Greetings, OpenboxGreeting,
    testing::Values(
        greeting_case{"IdleShowsIdleAndLeavesTheCountdown", [] {},
                      R"({"ProcessStep":"255","Token":"","SerialNo":""})", 0},
        greeting_case{"NamedBoxIsShownThenRearmed",
                      [] {
                        // The count is down to 70 when the greeting is built, and naming the box
                        // in it brings it back to 120.
                        box_found();
                        ticks(50);
                      },
                      R"({"ProcessStep":"0","Token":"tk-7f3a","SerialNo":"2000155667788"})", 120},
        greeting_case{"NegativeStepIsShownWithoutArming",
                      [] { openbox_step_answer(std::nullopt, "-1"); },
                      R"({"ProcessStep":"-1","Token":"","SerialNo":""})", 0},
        greeting_case{"AfterStopShowsIdleAndLeavesTheCountdown",
                      [] {
                        // The box is gone but 100 ticks remain. With no serial to show, the
                        // greeting leaves them as they are.
                        box_found();
                        ticks(20);
                        openbox_stop();
                      },
                      R"({"ProcessStep":"255","Token":"","SerialNo":""})", 100},
        greeting_case{"QuoteInATokenIsEscaped",
                      [] { openbox_token_answer("a\"b\\c", kBox, "1"); },
                      R"({"ProcessStep":"1","Token":"a\"b\\c","SerialNo":"2000155667788"})",
                      120}),
    [](const testing::TestParamInfo<greeting_case>& info) { return info.param.name; });

// Two boxes answer in turn while the countdown ticks and pages read the
// state: every copy holds one box's token with that same box's number.
TEST(OpenboxConcurrency, ReadersNeverSeeATokenWithAnotherBoxsSerial) {
  openbox_reset_for_test();
  constexpr int kAnswers = 20000;
  // Token, serial and step all change with every answer, so a read that falls between two field
  // writes would show a mismatched pair.
  std::thread answers([] {
    for (int i = 0; i < kAnswers; ++i) {
      if (i % 2 == 0) {
        openbox_token_answer("token-of-A", "2000100000A0A", "0");
      } else {
        openbox_token_answer("token-of-B", "2000100000B0B", "1");
      }
    }
  });
  // The countdown is a second writer: if 120 ticks pass between two answers, it clears token and
  // serial.
  std::thread countdown([] { ticks(kAnswers); });
  int mixed = 0;
  for (int i = 0; i < kAnswers; ++i) {
    const openbox_state copy = openbox_snapshot();
    // Idle is a legitimate sight, both before the first answer and after the countdown has run
    // out. Token and serial must be empty together, so one without the other counts as mixed.
    const bool idle = copy.system_token.empty() && copy.cur_serialno.empty();
    const bool a = copy.system_token == "token-of-A" && copy.cur_serialno == "2000100000A0A";
    const bool b = copy.system_token == "token-of-B" && copy.cur_serialno == "2000100000B0B";
    if (!idle && !a && !b) ++mixed;
    // The greeting reads the state afresh, so it may show a later answer than the copy above and
    // is judged on its own. It also rearms the countdown, which makes this loop a writer too.
    const std::string greeting = openbox_greeting();
    if (greeting.find("token-of-A") != std::string::npos &&
        greeting.find("2000100000B0B") != std::string::npos) {
      ++mixed;
    }
  }
  // Both threads must end before the reset below, or a late answer could leave a box behind for
  // the next test. Mismatches are counted in the loop and checked once here, giving one failure
  // instead of thousands.
  answers.join();
  countdown.join();
  EXPECT_EQ(mixed, 0);
  openbox_reset_for_test();
}

}  // namespace
