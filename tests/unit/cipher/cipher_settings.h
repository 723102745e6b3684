// Cipher settings and log capture shared by the cipher tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "runtime/config.h"
#include "runtime/logger.h"

namespace quenlix::test {

// The deployment's values, as the devices hold them.
inline constexpr const char* kDeploymentTeaKey = "48#613bzWE52pQx?mr";
inline constexpr uint32_t kDeploymentTeaDelta = 0x61C88647;
inline constexpr const char* kDeploymentAesKey = "5702864139105723";
inline constexpr const char* kDeploymentAesIv = "6071930518246390";

// Writes the deployment's cipher settings into g_uConfig, whatever an
// earlier test left there.
inline void use_deployment_ciphers() {
  std::snprintf(g_uConfig.tea_key, sizeof g_uConfig.tea_key, "%s", kDeploymentTeaKey);
  g_uConfig.tea_delta = kDeploymentTeaDelta;
  std::snprintf(g_uConfig.tea_delta_text, sizeof g_uConfig.tea_delta_text, "0x61C88647");
  std::snprintf(g_uConfig.aes_key, sizeof g_uConfig.aes_key, "%s", kDeploymentAesKey);
  std::snprintf(g_uConfig.aes_iv, sizeof g_uConfig.aes_iv, "%s", kDeploymentAesIv);
}

// Fixture: deployment settings in force and the logger writing to stderr
// with the source name in front of each line, so a test can read its lines.
class CipherTest : public testing::Test {
 protected:
  void SetUp() override {
    use_deployment_ciphers();
    logger_reset_for_test();
  }
  void TearDown() override { logger_reset_for_test(); }

  // Runs `body` and returns what it logged.
  template <typename Body>
  std::string logged_by(Body body) {
    testing::internal::CaptureStderr();
    logger_initConsoleLogger(stderr);
    logeger_option(LogOption_Source);
    body();
    logger_flush();
    logger_reset_for_test();
    return testing::internal::GetCapturedStderr();
  }

  // What `body` logged, with the prefix "encrypt:<line>: " taken off each
  // line; lines from any other source keep their prefix and so show.
  template <typename Body>
  std::string encrypt_lines_of(Body body) {
    return std::regex_replace(logged_by(body), std::regex("encrypt:[0-9]+: "), "");
  }
};

}  // namespace quenlix::test
