// Start-up of the real daemon: what it prints, creates and refuses.
#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// Searched for as one block, line breaks and version string included, so a change to any of its
// characters fails the start-up test.
constexpr const char* kBanner =
    "\n==================================="
    "\n||         Quenlix Server        ||"
    "\n|| ver : 1.3.00-20220407-001036  ||"
    "\n===================================\n";

constexpr const char* kCertificateDirs[] = {"Tirsa_Vantorel", "Tirsa_Kelmo", "mosli_Vantorel",
                                            "mosli_Kelmo"};

// True when `output` holds `message` as a whole INFO line with a time stamp
// of hundredths: "I yy-mm-dd HH:MM:SS.cc message".
bool has_log_line(const std::string& output, const std::string& message) {
  std::string escaped = std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  // The leading (^|\n) and the closing newline pin the message to a complete line: "eth0" is not
  // found inside a longer message, nor in a last line still lacking its newline.
  std::regex line("(^|\n)I \\d{2}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{2} " + escaped + "\n");
  return std::regex_search(output, line);
}

// Any failure leaves `found` false, so a missing file, an unreadable database and an absent table
// all give the same answer. Opening read-only without the create flag keeps the check from making
// the file it looks for.
bool has_table(const fs::path& db_path, const char* table) {
  sqlite3* db = nullptr;
  bool found = false;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1,
                           &statement, nullptr) == SQLITE_OK) {
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so `table` must stay valid
      // until the statement is finalized below.
      sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
      found = sqlite3_step(statement) == SQLITE_ROW;
    }
    // Finalizing comes before closing because sqlite3_close refuses a connection with live
    // statements. A null statement, left by a failed prepare, is a harmless no-op.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return found;
}

TEST(Startup, InEmptyDirectoryPrintsBannerAndCreatesItsFiles) {
  daemon_harness harness;
  ASSERT_TRUE(harness.start());

  const std::string out = harness.daemon_stdout();
  EXPECT_NE(out.find(kBanner), std::string::npos) << out;
  // The harness knows the pid it spawned, so this holds only if that very process wrote the file,
  // not a forked child.
  EXPECT_EQ(read_text("/var/run/quenlix.pid"), std::to_string(harness.daemon().pid()) + "\n");
  for (const char* dir : kCertificateDirs) {
    EXPECT_TRUE(fs::is_directory(harness.workdir() / "web" / "pem" / dir)) << dir;
  }
  EXPECT_TRUE(has_table(harness.workdir() / "locallicense.db", "licensetb"));

  for (const char* message : {"eth0", "DHCP : Enable", "IP   : 192.0.2.10", "Mask : 255.255.255.0",
                              "BrdIP: 192.0.2.255", "MAC  : 00:11:22:33:44:55",
                              "SQLite DataBase : ./locallicense.db",
                              "Starting web server on port 8090"}) {
    EXPECT_TRUE(has_log_line(out, message)) << "missing log line \"" << message << "\" in\n" << out;
  }
  EXPECT_EQ(out.find("Create dir"), std::string::npos) << out;
  // A missing second text would give npos, the largest value, and pass; the loop above has already
  // required both lines.
  EXPECT_LT(out.find("SQLite DataBase"), out.find("Starting web server")) << out;
  EXPECT_EQ(harness.daemon_stderr(), "");
}

TEST(Startup, WithoutEth0StartsWithZeroAddresses) {
  harness_options options;
  // Without a MAC the harness creates no interface, so the daemon's queries for eth0 have nothing
  // to find.
  options.mac = std::nullopt;
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());

  const std::string out = harness.daemon_stdout();
  EXPECT_TRUE(has_log_line(out, "MAC  : 00:00:00:00:00:00")) << out;
  EXPECT_TRUE(has_log_line(out, "IP   : 0.0.0.0")) << out;
  const std::string err = harness.daemon_stderr();
  // All four messages are required, so the daemon must carry on querying after the first error.
  for (const char* query : {"ioctl SIOCGIFADDR error", "ioctl SIOCGIFNETMASK error",
                            "ioctl SIOCGIFBRDADDR error", "ioctl SIOCGIFHWADDR error"}) {
    EXPECT_NE(err.find(std::string(query) + ": No such device\n"), std::string::npos)
        << query << " in\n" << err;
  }
}

TEST(Startup, CertificateDirectoryFailureIsLoggedAndStartGoesOn) {
  daemon_harness harness;
  // This must come after the harness has made the working directory and before start(). A regular
  // file named "web" makes every mkdir beneath it fail.
  write_text(harness.workdir() / "web", "a file where the web directory belongs");
  ASSERT_TRUE(harness.start());

  const std::string out = harness.daemon_stdout();
  // The mkdir message has no newline of its own: the next line runs on.
  std::regex run_on("mkdir   errorI [^\n]*Create dir : ");
  // One match is expected for each entry of kCertificateDirs.
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), run_on),
                          std::sregex_iterator()),
            4)
      << out;
  for (const char* dir : kCertificateDirs) {
    EXPECT_NE(out.find(std::string(" Create dir : ./web/pem/") + dir + " fail\n"), std::string::npos)
        << dir << " in\n" << out;
  }
}

TEST(Startup, UnwritablePidFileAbortsBeforeTheBanner) {
  daemon_harness harness;
  // The harness has to exist first, so that this lands in its private /run. A directory cannot be
  // opened for writing, whoever asks.
  fs::create_directory("/run/quenlix.pid");
  child_process daemon = harness.start_another("blocked");

  // wait_exit reports death by a signal as a negative number, so an ordinary exit or a timeout
  // fails here too.
  EXPECT_EQ(daemon.wait_exit(), -SIGABRT);
  EXPECT_NE(harness.stderr_of("blocked").find(
                "failed to open pid file:/var/run/quenlix.pid:Is a directory\n"),
            std::string::npos)
      << harness.stderr_of("blocked");
  EXPECT_EQ(harness.stdout_of("blocked").find("Quenlix Server"), std::string::npos);
}

// `ini` is the line put under [Cipher]; `setting` is the text that stderr must then contain.
struct bad_cipher_setting {
  const char* ini;
  const char* setting;
};

class StartupRefusesCipherSetting : public testing::TestWithParam<bad_cipher_setting> {};

TEST_P(StartupRefusesCipherSetting, NamingIt) {
  harness_options options;
  options.quenlix_ini = std::string("[Cipher]\n") + GetParam().ini + "\n";
  daemon_harness harness(options);
  // start_another() is used because start() would record a test failure for a daemon that ends
  // early.
  child_process daemon = harness.start_another("refused");

  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_NE(harness.stderr_of("refused").find(GetParam().setting), std::string::npos)
      << harness.stderr_of("refused");
  EXPECT_FALSE(port_answers(8090));
}

// Each value breaks one setting: a five-character key, 15 and 17 characters on either side of
// AES's 16-byte block, and a hexadecimal number containing G.
INSTANTIATE_TEST_SUITE_P(Startup, StartupRefusesCipherSetting,
                         testing::Values(bad_cipher_setting{"TeaKey=short", "TeaKey"},
                                         bad_cipher_setting{"AesKey=123456789012345", "AesKey"},
                                         bad_cipher_setting{"AesIv=12345678901234567", "AesIv"},
                                         bad_cipher_setting{"TeaDelta=0x1G", "TeaDelta"}));

}  // namespace
}  // namespace quenlix::test
