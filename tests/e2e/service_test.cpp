// The daemon as a service: its signals, its one instance, its command line
// and its run without privileges.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "http_client.h"

namespace quenlix::test {
namespace {

namespace fs = std::filesystem;

// The pid file of a daemon whose settings name no other. Tests that start one with the default
// settings expect it to exist, and those that only check or print expect it to be absent.
constexpr const char* kPidFile = "/var/run/quenlix.pid";
constexpr const char* kClientId = "Vant2000122334455";

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// True when `output` holds `message` as a whole INFO line.
bool has_log_line(const std::string& output, const std::string& message) {
  // The message is matched literally, so characters with a meaning in a pattern get a backslash;
  // $& stands for the character matched. "(read as 1)" becomes "\(read as 1\)".
  std::string escaped = std::regex_replace(message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  std::regex line("(^|\n)I \\d{2}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{2} " + escaped + "\n");
  return std::regex_search(output, line);
}

// The parameter is the number of the signal sent.
class StopsOnSignal : public testing::TestWithParam<int> {};

TEST_P(StopsOnSignal, InOrderRemovingThePidFileWithStatusZero) {
  daemon_harness harness;
  ASSERT_TRUE(harness.start());
  // Checked before the stop, so that the file's absence afterwards means it was removed and not
  // that it was never written.
  ASSERT_TRUE(fs::exists(kPidFile));

  // Status 0 shows that the daemon ended by itself: without a handler, either signal would have
  // killed it. The output is read only after this, as the line "quenlix stopped" comes last.
  EXPECT_EQ(harness.stop_daemon(GetParam()), 0);
  const std::string out = harness.daemon_stdout();
  // Only two signals are told apart here. One added to the list below would be expected in the log
  // as SIGINT until this line knows it.
  const std::string name = GetParam() == SIGTERM ? "SIGTERM" : "SIGINT";
  EXPECT_TRUE(has_log_line(out, "Received " + name + ": stopping")) << out;
  EXPECT_TRUE(has_log_line(out, "quenlix stopped")) << out;
  EXPECT_FALSE(fs::exists(kPidFile));
  EXPECT_FALSE(port_answers(8090));
  EXPECT_EQ(harness.daemon_stderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Service, StopsOnSignal, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           // The returned text becomes part of the test's name, so it must be
                           // unique within the suite and hold only letters, digits and
                           // underscores.
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

class ReopensLogOnSignal : public testing::TestWithParam<int> {};

// What logrotate does: the file is moved away, then the daemon is told.
TEST_P(ReopensLogOnSignal, WritingANewFileUnderItsName) {
  harness_options options;
  // The relative file name puts the log in the harness's working directory, where the test can
  // rename it.
  options.quenlix_conf = "logger=file\nlogger.file.filename=quenlix.log\n";
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());
  const fs::path log = harness.workdir() / "quenlix.log";
  const fs::path moved = harness.workdir() / "quenlix.log.1";
  // The start-up line has to be in the log before the file is moved; otherwise the start could
  // still be writing while the names change.
  ASSERT_TRUE(
      wait_until([&] { return read_text(log).find("Starting web server") != std::string::npos; }));
  // A rename leaves open descriptors alone. Until the signal is handled, the daemon goes on
  // writing to the same file, now called quenlix.log.1.
  fs::rename(log, moved);

  kill(harness.daemon().pid(), GetParam());
  // The file under the old name exists again only once the daemon has reopened its log, so this
  // polls for the line. On failure the moved file is printed, as the lines would have gone there.
  ASSERT_TRUE(wait_until([&] {
    return read_text(log).find("log file reopened") != std::string::npos;
  })) << read_text(moved);
  // An unhandled SIGHUP or SIGUSR1 would have ended the process. An answered request shows that it
  // still serves, and also gives it something to log in the new file.
  ASSERT_TRUE(http_get("/api/v1/getAllPemChecksum").has_value());
  EXPECT_TRUE(harness.daemon().running());
  // The request's lines reach the new file, and nothing more the old one.
  EXPECT_TRUE(wait_until([&] {
    return read_text(log).find("getAllPemChecksum") != std::string::npos;
  })) << read_text(log);
  EXPECT_EQ(read_text(moved).find("log file reopened"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Service, ReopensLogOnSignal, testing::Values(SIGHUP, SIGUSR1),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGHUP ? "SIGHUP" : "SIGUSR1";
                         });

TEST(Service, SecondInstanceExitsAtOnceAndTheFirstKeepsItsLink) {
  daemon_harness harness;
  ASSERT_TRUE(harness.start());
  // The broker's log is searched for the client name in this form when a client connects. Waiting
  // for it first ensures that the single entry counted at the end is the first daemon's.
  const std::string connected = "as " + std::string(kClientId);
  ASSERT_TRUE(wait_until([&] { return harness.broker_log().find(connected) != std::string::npos; }))
      << harness.broker_log();

  // The second daemon has a directory of its own next to the first one's, so a database it created
  // would show up there and not mix with the first.
  child_process second = harness.start_another("second");
  EXPECT_EQ(second.wait_exit(), 1);
  // The pid in the message is that of the running daemon, not of the one that gives up.
  EXPECT_EQ(harness.stderr_of("second"),
            "quenlix already running (pid " + std::to_string(harness.daemon().pid()) + ")\n");
  // It touched nothing: no log line, no banner, no database, no broker session.
  EXPECT_EQ(harness.stdout_of("second"), "");
  EXPECT_FALSE(fs::exists(harness.workdir().parent_path() / "second" / "locallicense.db"));
  // The pid file must still name the first daemon. A second one that rewrote or removed it would
  // leave the first without its mark.
  EXPECT_EQ(read_text(kPidFile), std::to_string(harness.daemon().pid()) + "\n");
  // An MQTT broker ends an existing session when another client connects under the same id. A
  // second entry would mean that the first daemon had lost its link.
  EXPECT_EQ(count_of(harness.broker_log(), connected), 1) << harness.broker_log();
  EXPECT_TRUE(harness.daemon().running());
}

// A daemon with a pid file of its own still cannot listen beside the first.
TEST(Service, SecondInstanceWithAnotherPidFileFailsToListenAndRemovesIt) {
  daemon_harness harness;
  ASSERT_TRUE(harness.start());
  const fs::path other = harness.workdir().parent_path() / "second.pid";
  // The directory is made here, before the second daemon starts, because its settings file has to
  // be in place by then.
  fs::create_directories(harness.workdir().parent_path() / "second");
  write_text(harness.workdir().parent_path() / "second" / "quenlix.ini",
             "[System]\nPidFile=" + other.string() + "\n");
  child_process second = harness.start_another("second");
  EXPECT_EQ(second.wait_exit(), 1);
  // With a pid file of its own the second daemon gets past the check for a running instance and
  // reaches the logger and the listener. Unlike in the test before, it therefore has a log line on
  // stdout.
  EXPECT_TRUE(has_log_line(harness.stdout_of("second"), "Failed to create listener"))
      << harness.stdout_of("second");
  // The failed daemon cleans up the pid file it wrote itself, while the one of the first daemon
  // stays as it was.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(read_text(kPidFile), std::to_string(harness.daemon().pid()) + "\n");
  EXPECT_TRUE(harness.daemon().running());
}

// Without CAP_NET_RAW (a user of its own, no capability) the daemon still
// reads the interface it is told to, and writes its pid file where it is
// told to.
TEST(Service, RunsAsAnUnprivilegedUserAndReadsTheMacOfItsInterface) {
  harness_options options;
  options.interface = "lan0";
  options.mac = "02:11:22:33:44:66";
  // The relative PidFile lands in the working directory, where the check at the end of the test
  // reads it.
  options.quenlix_ini = "[System]\nInterface=lan0\nPidFile=quenlix.pid\n";
  // Everything up to "--" belongs to unshare; the daemon's own command line comes after it. The
  // two map options make the process user and group 1000 inside the new namespace.
  options.launcher = {"unshare", "--user", "--map-user=1000", "--map-group=1000", "--"};
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());

  // unshare execs the daemon: the same process, user 1000 of a namespace
  // of its own (which owns no network), without any capability.
  const std::string proc = "/proc/" + std::to_string(harness.daemon().pid());
  // CapEff is the set of capabilities in effect. All zeros rule out that the MAC is read with the
  // help of one.
  const std::string status = read_text(proc + "/status");
  EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
  const std::string uid_map = read_text(proc + "/uid_map");
  // The three numbers are the id inside the namespace, the id outside and how many ids are mapped:
  // 1000 inside is 0 outside, for one id. The test therefore expects to be run as root.
  EXPECT_TRUE(std::regex_match(uid_map, std::regex("\\s*1000\\s+0\\s+1\\s*"))) << uid_map;

  const std::string out = harness.daemon_stdout();
  EXPECT_TRUE(has_log_line(out, "lan0")) << out;
  EXPECT_TRUE(has_log_line(out, "MAC  : 02:11:22:33:44:66")) << out;
  EXPECT_TRUE(has_log_line(out, "IP   : 192.0.2.10")) << out;
  // The topic is 2000 followed by the last nine digits of the MAC: 02:11:22:33:44:66 gives
  // 122334466. The subscription may come after the output was read above, so the check falls back
  // to waiting for it.
  EXPECT_TRUE(has_log_line(out, "mqtt Subscribing to '2000122334466'") ||
              harness.wait_for_stdout("mqtt Subscribing to '2000122334466'"))
      << out;
  // The pid recorded is the one the harness started, because unshare replaces itself with the
  // daemon and does not fork.
  EXPECT_EQ(read_text(harness.workdir() / "quenlix.pid"),
            std::to_string(harness.daemon().pid()) + "\n");
  EXPECT_EQ(harness.daemon_stderr(), "");
}

TEST(Service, MissingInterfaceIsAWarningThatTheSerialNumberFellBack) {
  harness_options options;
  // No interface of this name is set up, so there is no hardware address to build the serial
  // number from. The daemon must start all the same and say which number it uses instead.
  options.quenlix_ini = "[System]\nInterface=nosuch0\n";
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());
  const std::string out = harness.daemon_stdout();
  EXPECT_TRUE(has_log_line(out,
                           "warning: interface nosuch0 gave no hardware address: the "
                           "serial number fell back to 2000100000000"))
      << out;
}

TEST(Service, SettingsProblemsAreLoggedAsWarningsAndTheDaemonStarts) {
  harness_options options;
  // The misspelt ZipPasword and the section Mqtt2 are deliberate: they are the problems the daemon
  // has to report.
  options.quenlix_ini = "[mqtt]\nMqttServer=127.0.0.1:1883\n[Mqtt2]\nx=1\n[Backup]\nZipPasword=a\n";
  options.quenlix_conf =
      "logger=console\nlogger.console.output=stdout\nlogger.file.maxFileSize=1M\n";
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());
  const std::string out = harness.daemon_stdout();
  for (const char* warning : {"warning: quenlix.ini: unknown section [Mqtt2]",
                              "warning: quenlix.ini: unknown key ZipPasword in [Backup]",
                              "warning: quenlix.conf: line 3: logger.file.maxFileSize `1M` is no "
                              "whole number (read as 1)"}) {
    EXPECT_TRUE(has_log_line(out, warning)) << warning << " in\n" << out;
  }
}

// --check: one bad setting per case, each with the message that names it.
struct bad_setting {
  // The name becomes part of the test's name and may hold only letters, digits and underscores.
  // For the two files, "" writes an empty file while nullptr leaves the file out, which is a
  // different case: a missing quenlix.conf is itself a problem.
  const char* name;
  const char* quenlix_ini;   // nullptr: no file
  const char* quenlix_conf;  // nullptr: no file
  const char* message;       // a line --check prints
};

// Enough to make a quenlix.conf without a problem, so that status 1 in the cases using it is due
// to quenlix.ini.
constexpr const char* kGoodConf = "logger=console\n";

// No network and no broker: only the private /run of a harness, where a
// pid file would land.
harness_options without_network() {
  // The harness made from these options is never started by its tests. They only keep it alive
  // while their own child process runs.
  harness_options options;
  options.mac = std::nullopt;
  options.broker = false;
  return options;
}

class CheckNames : public testing::TestWithParam<bad_setting> {};

TEST_P(CheckNames, TheProblemAndFails) {
  daemon_harness isolated(without_network());
  scratch_dir dir;
  if (GetParam().quenlix_ini) write_text(dir.path() / "quenlix.ini", GetParam().quenlix_ini);
  if (GetParam().quenlix_conf) write_text(dir.path() / "quenlix.conf", GetParam().quenlix_conf);
  // The child runs in "/" and gets the directory by --workdir alone, so reading the two files
  // there depends on that option. Its output goes to the same scratch directory, under names the
  // daemon does not use.
  child_process check({QUENLIX_DAEMON_PATH, "--workdir", dir.path().string(), "--check"}, "/",
                      dir.path() / "out", dir.path() / "err");
  EXPECT_EQ(check.wait_exit(), 1);
  const std::string out = read_text(dir.path() / "out");
  // The line break after the message makes sure that the line ends there. Other lines may stand
  // beside it, as only this one is looked for.
  EXPECT_NE(out.find(std::string(GetParam().message) + "\n"), std::string::npos) << out;
  EXPECT_EQ(read_text(dir.path() / "err"), "");
  // It only reads: no pid file, no database, no log.
  EXPECT_FALSE(fs::exists(dir.path() / "locallicense.db"));
  EXPECT_FALSE(fs::exists(kPidFile));
}

// Where a message says "read as", it gives the value used in place of the faulty one. "60s" keeps
// its leading digits and becomes 60, the word "yes" becomes 0, and numbers out of range give way
// to another value: 0 MiB to 16 and 86401 seconds to 75. Names and levels are matched exactly, so
// `level ` with a blank and `info` in lower case are both reported.
INSTANTIATE_TEST_SUITE_P(
    Service, CheckNames,
    testing::Values(
        bad_setting{"UnknownSection",
                    "[Mqtt]\nMqttServer=127.0.0.1:1883\n[Backups]\nZipPassword=x\n", kGoodConf,
                    "quenlix.ini: unknown section [Backups]"},
        bad_setting{"UnknownKey", "[mqtt]\nMqttSever=127.0.0.1:1883\n", kGoodConf,
                    "quenlix.ini: unknown key MqttSever in [mqtt]"},
        bad_setting{"BrokerWithoutPort", "[mqtt]\nMqttServer=127.0.0.1\n", kGoodConf,
                    "quenlix.ini: [mqtt] MqttServer \"127.0.0.1\" is no broker address: it "
                    "names no port (host:port)"},
        bad_setting{"BrokerPortNotANumber", "[mqtt]\nMqttServer=broker:mqtt\n", kGoodConf,
                    "quenlix.ini: [mqtt] MqttServer \"broker:mqtt\" is no broker address: its "
                    "port is not a number from 1 to 65535"},
        bad_setting{
            "EmptyZipPassword", "[Backup]\nZipPassword=\n", kGoodConf,
            "quenlix.ini: [Backup] ZipPassword is empty: no backup archive could be opened"},
        bad_setting{"ShortTeaKey", "[Cipher]\nTeaKey=short\n", kGoodConf,
                    "quenlix.ini: [Cipher] TeaKey must be at least 16 bytes long"},
        bad_setting{"MqttDebugWord", "[System]\nMqttDebug=yes\n", kGoodConf,
                    "quenlix.ini: [System] MqttDebug \"yes\" is neither 0 nor 1 (read as 0)"},
        bad_setting{"EmptyInterface", "[System]\nInterface=\n", kGoodConf,
                    "quenlix.ini: [System] Interface is empty"},
        bad_setting{"TimeoutWithUnit", "[Http]\nHeaderTimeout=60s\n", kGoodConf,
                    "quenlix.ini: [Http] HeaderTimeout \"60s\" is not a whole number from 1 "
                    "to 86400 (read as 60)"},
        bad_setting{"QueueOfNothing", "[Http]\nWebSocketQueueMiB=0\n", kGoodConf,
                    "quenlix.ini: [Http] WebSocketQueueMiB \"0\" is not a whole number from 1 "
                    "to 4096 (read as 16)"},
        bad_setting{"KeepAlivePastADay", "[Http]\nKeepAliveTimeout=86401\n", kGoodConf,
                    "quenlix.ini: [Http] KeepAliveTimeout \"86401\" is not a whole number "
                    "from 1 to 86400 (read as 75)"},
        bad_setting{"MissingLoggerConfig", "", nullptr,
                    "quenlix.conf: cannot be read (No such file or directory): the daemon logs "
                    "nothing"},
        bad_setting{
            "SizeWithUnit", "",
            "logger=file\nlogger.file.filename=q.log\nlogger.file.maxFileSize=1M\n",
            "quenlix.conf: line 3: logger.file.maxFileSize `1M` is no whole number (read as 1)"},
        bad_setting{"BlanksAroundEquals", "", "logger=console\nlevel = INFO\n",
                    "quenlix.conf: line 2: unknown key `level `"},
        bad_setting{"LowerCaseLevel", "", "logger=console\nlevel=info\n",
                    "quenlix.conf: line 2: level `info` is none of TRACE, DEBUG, INFO, WARN, "
                    "ERROR, FATAL"},
        bad_setting{"UnknownLogger", "", "logger=syslog\n",
                    "quenlix.conf: line 1: logger `syslog` is neither console nor file (no "
                    "logger is set up)"},
        bad_setting{"FileLoggerWithoutName", "", "logger=file\n",
                    "quenlix.conf: logger=file without logger.file.filename"},
        bad_setting{"LevelHidingEverything", "", "logger=console\nlevel=WARN\n",
                    "quenlix.conf: the level hides every line: the daemon logs at INFO"},
        bad_setting{"TooManyBackups", "",
                    "logger=file\nlogger.file.filename=q.log\nlogger.file.maxBackupFiles=300\n",
                    "quenlix.conf: line 3: logger.file.maxBackupFiles `300` is not from 0 to 255"}),
    [](const testing::TestParamInfo<bad_setting>& info) { return info.param.name; });

TEST(Service, CheckPassesTheShippedSettings) {
  scratch_dir dir;
  // The path is joined from adjacent string literals at compile time, so QUENLIX_SOURCE_DIR has to
  // be defined as a quoted string.
  fs::copy_file(QUENLIX_SOURCE_DIR "/etc/quenlix.ini", dir.path() / "quenlix.ini");
  fs::copy_file(QUENLIX_SOURCE_DIR "/etc/quenlix.conf", dir.path() / "quenlix.conf");
  // The fingerprints the daemon writes into the file are its own keys.
  write_text(dir.path() / "quenlix.ini",
             read_text(dir.path() / "quenlix.ini") +
                 "\n[TirsaKelmo]\nKeyPemMd5=0123456789abcdef0123456789abcdef\n");
  child_process check({QUENLIX_DAEMON_PATH, "--workdir", dir.path().string(), "--check"}, "/",
                      dir.path() / "out", dir.path() / "err");
  EXPECT_EQ(check.wait_exit(), 0);
  // The whole output is compared, so a single remark about a shipped setting makes the test fail.
  EXPECT_EQ(read_text(dir.path() / "out"), "quenlix.ini and quenlix.conf: no problem found\n");
}

// The outputs are compared by their beginnings only, which lets the help text grow without
// touching the table. An empty string is the beginning of any text, so it makes no demand on that
// stream.
struct command_case {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* out_start;  // what stdout begins with
  const char* err_start;  // what stderr begins with
};

class CommandLine : public testing::TestWithParam<command_case> {};

TEST_P(CommandLine, AnswersAndExits) {
  daemon_harness isolated(without_network());
  scratch_dir dir;
  // The program's path comes first, as argv[0], and the arguments of the case follow it.
  std::vector<std::string> argv = {QUENLIX_DAEMON_PATH};
  argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  child_process run(argv, dir.path(), dir.path() / "out", dir.path() / "err");
  EXPECT_EQ(run.wait_exit(), GetParam().status);
  EXPECT_TRUE(read_text(dir.path() / "out").starts_with(GetParam().out_start))
      << read_text(dir.path() / "out");
  EXPECT_TRUE(read_text(dir.path() / "err").starts_with(GetParam().err_start))
      << read_text(dir.path() / "err");
  // None of these command lines may get as far as running the daemon, which would leave its pid
  // file here.
  EXPECT_FALSE(fs::exists(kPidFile));
}

// The statuses follow one scheme: 0 when the question was answered, 2 when the command line itself
// is wrong, and 1 when it is well formed but the directory cannot be used.
INSTANTIATE_TEST_SUITE_P(
    Service, CommandLine,
    testing::Values(
        command_case{"Version", {"--version"}, 0, "quenlix 1.3.00-20220407-001036\n", ""},
        command_case{"Help", {"--help"}, 0, "usage: quenlix [--workdir DIR]", ""},
        command_case{"UnknownArgument",
                     {"--daemonize"},
                     2,
                     "",
                     "quenlix: unknown argument --daemonize\n\nusage: quenlix"},
        command_case{"WorkdirWithoutDirectory",
                     {"--workdir"},
                     2,
                     "",
                     "quenlix: --workdir needs a directory\n"},
        command_case{"MissingWorkdir",
                     {"--workdir", "/nonexistent/quenlix", "--check"},
                     1,
                     "",
                     "quenlix: cannot use working directory /nonexistent/quenlix: No such file "
                     "or directory\n"},
        command_case{"TwoModes",
                     {"--check", "--version"},
                     2,
                     "",
                     "quenlix: --version cannot be combined with another mode\n"}),
    [](const testing::TestParamInfo<command_case>& info) { return info.param.name; });

// --workdir runs the daemon in the directory named, whatever the current one.
TEST(Service, WorkdirIsWhereTheDaemonKeepsItsFiles) {
  // Declared before the harness and so destroyed after it: the directory stays in place for as
  // long as the harness exists.
  scratch_dir elsewhere;
  harness_options options;
  options.arguments = {"--workdir", elsewhere.path().string()};
  daemon_harness harness(options);
  // The daemon looks for its logger settings in the directory it is given, so they must be there
  // before the start.
  write_text(elsewhere.path() / "quenlix.conf", "logger=console\n");
  ASSERT_TRUE(harness.start());
  EXPECT_TRUE(fs::exists(elsewhere.path() / "locallicense.db"));
  EXPECT_TRUE(fs::is_directory(elsewhere.path() / "web/pem/Tirsa_Kelmo"));
  // The harness's own directory is the daemon's current one at launch. No database there shows
  // that the option took effect before any file was made.
  EXPECT_FALSE(fs::exists(harness.workdir() / "locallicense.db"));
}

}  // namespace
}  // namespace quenlix::test

namespace quenlix::test {
namespace {

// --config-dir: the settings and the logger's configuration come from there
// (a package's /etc/quenlix), the fingerprints stay in the working directory.
TEST(Service, ConfigDirHoldsTheSettingsWhileTheWorkdirKeepsTheFingerprints) {
  // Like the directory of the test before, this one outlives the harness that is declared after
  // it.
  scratch_dir config;
  write_text(config.path() / "quenlix.ini", "[System]\nPidFile=/run/quenlix-config.pid\n");
  // Sending the log to stderr marks this file: the start-up line must turn up there and not on
  // stdout, which shows that this configuration was read and no other.
  write_text(config.path() / "quenlix.conf", "logger=console\nlogger.console.output=stderr\n");
  harness_options options;
  options.arguments = {"--config-dir", config.path().string()};
  daemon_harness harness(options);
  ASSERT_TRUE(harness.start());

  EXPECT_EQ(read_text("/run/quenlix-config.pid"), std::to_string(harness.daemon().pid()) + "\n");
  // The pid file is where the settings in the other directory put it, and none is left at the
  // default path.
  EXPECT_FALSE(fs::exists(kPidFile));
  EXPECT_TRUE(wait_until([&] {
    return harness.daemon_stderr().find("Starting web server on port 8090") != std::string::npos;
  })) << harness.daemon_stderr();
  EXPECT_EQ(harness.daemon_stdout().find("Starting web server"), std::string::npos);
  // The certificate store records its fingerprints here; the file exists
  // for it, pointing at the settings.
  EXPECT_NE(read_text(harness.workdir() / "quenlix.ini").find(config.file("quenlix.ini")),
            std::string::npos);

  // An orderly stop must also remove a pid file whose path came from the settings.
  EXPECT_EQ(harness.stop_daemon(SIGTERM), 0);
  EXPECT_FALSE(fs::exists("/run/quenlix-config.pid"));

  // Rewritten only after the daemon has stopped. The check below reads the file afresh and finds a
  // broker address without a port.
  write_text(config.path() / "quenlix.ini", "[mqtt]\nMqttServer=localhost\n");
  child_process check({QUENLIX_DAEMON_PATH, "--config-dir", config.path().string(), "--check"},
                      harness.workdir(), config.path() / "out", config.path() / "err");
  EXPECT_EQ(check.wait_exit(), 1);
  // The whole output is compared, so this is the only problem reported: the quenlix.conf in the
  // same directory gives rise to none.
  EXPECT_EQ(read_text(config.path() / "out"),
            "quenlix.ini: [mqtt] MqttServer \"localhost\" is no broker address: it names no port "
            "(host:port)\n");
}

}  // namespace
}  // namespace quenlix::test

namespace quenlix::test {
namespace {

// The README's console frame from the command line: the greeting, then the
// daemon's answer to the frame sent, then the end once the daemon is quiet.
TEST(Service, ConsoleFrameToolPrintsTheGreetingAndTheAnswerToItsFrame) {
  daemon_harness harness;
  ASSERT_TRUE(harness.start());
  scratch_dir dir;
  // The frame is sent once the console page /fileupload is open. With --quiet 1 the tool ends by
  // itself after the daemon has been silent, so waiting for its exit does not hang.
  child_process tool(
      {QUENLIX_CONSOLE_FRAME_PATH, "--quiet", "1", "/fileupload", "{\"action\":\"updatetkepem\"}"},
      dir.path(), dir.path() / "out", dir.path() / "err");
  // Status 0 although the daemon's answer reports a failed update: the tool's status tells whether
  // the exchange worked, not what the answer says.
  EXPECT_EQ(tool.wait_exit(), 0);
  const std::string out = read_text(dir.path() / "out");
  EXPECT_TRUE(out.starts_with("{\"action\":\"fileupload\",\"PEMMD5\":\"\",")) << out;
  // The line breaks on both sides show that the answer is printed as a line of its own after the
  // greeting.
  EXPECT_NE(out.find("\n{\"action\":\"updatetkepem\",\"data\":\"kelmo_key.pem update fail!\"}\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(read_text(dir.path() / "err"), "");

  // Nothing listens on port 8091, so the connection is refused and the tool must name the address
  // it tried. The separate output files keep this run apart from the first.
  child_process refused({QUENLIX_CONSOLE_FRAME_PATH, "--port", "8091", "/fileupload"}, dir.path(),
                        dir.path() / "out2", dir.path() / "err2");
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_EQ(read_text(dir.path() / "err2"),
            "quenlix-console-frame: 127.0.0.1:8091/fileupload: Connection refused\n");
}

}  // namespace
}  // namespace quenlix::test
