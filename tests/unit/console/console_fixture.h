// What the console's tests share: a log file of bare lines, the daemon's
// serial number, a link that records what would be published, an idle
// box-opening exchange and a scratch identity database.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console/device_link.h"
#include "devicelink/openbox.h"
#include "registry/license_db.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "scratch_dir.h"

namespace quenlix::test {

// The console's own notice after a "renewuid" frame.
inline constexpr const char* kRenewed = "{\"action\":\"showoutput\",\"text\":\"UID ReNew OK\"}";

// The daemon's own serial number in these tests.
inline constexpr const char* kDaemonSerial = "20001A1B2C3D4";

struct published {
  std::string topic;
  std::string text;
  bool operator==(const published&) const = default;
};

inline std::vector<published> g_published;  // what the recording link was given
inline bool g_link_up = false;              // what the recording link reports

inline bool recording_usable() { return g_link_up; }
inline bool recording_publish(std::string_view topic, std::string_view text) {
  g_published.push_back({std::string(topic), std::string(text)});
  return true;
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    logger_reset_for_test();
    ASSERT_EQ(logger_initFileLogger(scratch_.file("log").c_str(), 0, 0), 1);
    logeger_option(0);  // bare messages

    std::strcpy(g_uConfig.serial_no, kDaemonSerial);
    std::strcpy(g_uConfig.tea_key, "48#613bzWE52pQx?mr");
    std::strcpy(g_uConfig.tea_delta_text, "0x61C88647");
    g_uConfig.tea_delta = 0x61C88647;
    std::strcpy(g_uConfig.aes_key, "5702864139105723");
    std::strcpy(g_uConfig.aes_iv, "6071930518246390");
    s_ldb_handle = license_db_open(scratch_.file("locallicense.db").c_str());
    ASSERT_TRUE(s_ldb_handle);

    openbox_reset_for_test();
    g_published.clear();
    g_link_up = false;
    real_link_ =
        set_console_link_for_test({.usable = recording_usable, .publish = recording_publish});
  }

  void TearDown() override {
    set_console_link_for_test(real_link_);
    s_ldb_handle.reset();
    openbox_reset_for_test();
    logger_reset_for_test();
  }

  std::string log_text() const { return read_text(scratch_.file("log")); }

  scratch_dir scratch_;
  console_device_link real_link_{};
};

}  // namespace quenlix::test
