// The daemon's entry point and its composition root: the one file that knows
// every module. Start-up wires the seams between them in a fixed order, then
// the main io_context runs for ever. Every HTTP, WebSocket and upload event,
// and the routing of every device message, runs on this thread.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backup/dbupload.h"
#include "certs/fingerprints.h"
#include "certs/pem_recovery.h"
#include "certs/pem_sets.h"
#include "console/answer_waits.h"
#include "console/websocket_clients.h"
#include "daemon/command_line.h"
#include "daemon/probes.h"
#include "daemon/rest_table.h"
#include "daemon/service.h"
#include "devicelink/device_answers.h"
#include "devicelink/heartbeat.h"
#include "devicelink/mqtt_link.h"
#include "http/http_session.h"
#include "http/listener.h"
#include "http/operator_auth.h"
#include "http/rest_dispatcher.h"
#include "http/router.h"
#include "http/upload.h"
#include "http/websocket_session.h"
#include "registry/license_changes.h"
#include "registry/license_db.h"
#include "runtime/config.h"
#include "runtime/logger.h"
#include "runtime/loggerconf.h"
#include "runtime/main_loop.h"
#include "runtime/owned_files.h"
#include "runtime/startup.h"

namespace {

// The HTTP port is fixed: devices in the field are built to call it.
constexpr const char* s_http_port = "8090";
constexpr unsigned short kHttpPort = 8090;

constexpr const char* kLoggerConfig = "quenlix.conf";
constexpr const char* kLicenseDb = "./locallicense.db";
// The serial number of a daemon whose interface gave no hardware address.
constexpr const char* kZeroSerial = "2000100000000";

// Devices are enciphered with these settings; a daemon that cannot use them
// would answer every device wrongly, so it does not start.
void require_usable_ciphers() {
  if (const char* problem = config_check_ciphers(g_uConfig)) {
    fputs(problem, stderr);
    LOG_INFO("%s", problem);
    pidfile_remove();
    exit(1);
  }
  // A timeout the file does not say clearly is refused rather than guessed.
  if (const char* problem = config_check_system(g_uConfig)) {
    fputs(problem, stderr);
    LOG_INFO("%s", problem);
    exit(1);
  }
}

void create_certificate_dirs() {
  for (const char* dir : certificate_dirs()) {
    if (CreateDir(dir) != 0) LOG_INFO("Create dir : %s fail\n", dir);
  }
}

// The files no request may read as one of its own (the log files are added
// by the logger as it opens them).
void own_daemon_files(const std::string& settings, const std::string& logger) {
  for (const std::string& path :
       {std::string(kConfigFile), std::string(kConfigFile) + ".bak", settings, settings + ".bak",
        logger, std::string(g_uConfig.pid_file), std::string(kLicenseDb),
        std::string(kLicenseDb) + "-journal",
        std::string(kLicenseDb) + "-wal", std::string(kLicenseDb) + "-shm"}) {
    own_file(path);
  }
}

// What the router serves besides files: the REST table and the certificate
// downloads it logs. Lives for the whole process.
const http_routes& routes() {
  static const http_routes table{
      .rest_table = rest_table(),
      .watched_downloads = certificate_download_paths(),
      .probes = probe_pages(),
  };
  return table;
}

// What only operators reach once [Console] User and Password are set: the
// console pages, "/upload", the administrative REST functions and (in the
// gate itself) every WebSocket. Devices call the other REST functions, and
// their firmware sends no credential.
const quenlix::http::operator_gate& operator_paths() {
  static constexpr std::string_view kPaths[] = {
      "/",
      "/webdir/index.html",
      "/webdir/uidmanager.html",
      "/webdir/restore.html",
      "/webdir/openbox.html",
      "/upload",
      "/api/v1/batchUpdatelicense",
      "/api/v1/licenseQueryall",
      "/api/v1/licenseQuery",
      "/api/v1/licenseDelete",
      "/api/v1/changeTutkUid",
      "/api/v1/autoKillBackupFile",
  };
  static const quenlix::http::operator_gate gate{.paths = kPaths};
  return gate;
}

// The handlers every connection of the listener reports to. They live for
// the whole process.
const quenlix::http::http_handlers& connection_handlers() {
  static const quenlix::http::http_handlers handlers{
      .admit =
          [](quenlix::http::http_session& connection, const quenlix::http::request_header& header) {
            return quenlix::http::admit_operator(connection, header, operator_paths());
          },
      .request =
          [](quenlix::http::http_session& connection,
             const quenlix::http::string_request& request) {
            ev_handler(connection, request, routes());
          },
      .websocket =
          [](boost::asio::ip::tcp::socket socket, quenlix::http::string_request request) {
            std::make_shared<quenlix::http::websocket_session>(std::move(socket),
                                                               console_websocket_handlers())
                ->run(std::move(request));
          },
      .websocket_path = is_console_route,
      .upload = upload_endpoint(),
      .dbupload = dbupload_endpoint(),
      .closed = restful_close,
      .limits =
          {
              .header_timeout = std::chrono::seconds(g_uConfig.http_header_timeout),
              .body_timeout = std::chrono::seconds(g_uConfig.http_body_timeout),
              .keepalive_timeout = std::chrono::seconds(g_uConfig.http_keepalive_timeout),
          },
  };
  return handlers;
}

// Device answers leave the device link through this sink: a text for a
// console page goes to the console's registry, a device's answer to a
// parked request to the dispatcher's.
void wire_device_answers() {
  set_device_answer_sink({
      .to_console = [](const std::string& client_key,
                       std::string_view text) { return relay_device_answer(client_key, text); },
      .to_parked_request =
          [](const std::string& client_key, std::string_view result) {
            return parked_requests().answer(client_key, result);
          },
  });
}

// An operator credential that cannot be checked would lock every operator
// out, or (half set) look set while it is not: the daemon does not start.
void require_usable_credential() {
  if (const char* problem = quenlix::http::operator_credential_problem(g_uConfig)) {
    fputs(problem, stderr);
    LOG_INFO("%s", problem);
    exit(1);
  }
}

// Ends the process once the link and heartbeat threads run: they are never
// joined, so the statics they use must not be destroyed under them. Whatever
// was written to a stream is flushed first.
[[noreturn]] void exit_with_threads_running(int status) {
  fflush(nullptr);
  std::_Exit(status);
}

// Runs the main io_context for ever. A handler that throws is logged and the
// loop goes on: no single request may end the daemon.
[[noreturn]] void run_main_loop(boost::asio::io_context& io) {
  auto keep_running = boost::asio::make_work_guard(io);
  for (;;) {
    try {
      io.run();
    } catch (const std::exception& error) {
      LOG_INFO("main loop: %s\n", error.what());
    }
  }
}

// Where the settings and the logger's configuration are read.
struct config_paths {
  std::string settings;   // quenlix.ini's settings
  std::string logger;     // quenlix.conf
  bool separate = false;  // not the working directory's quenlix.ini
};

// With a directory of its own, the working directory's quenlix.ini keeps
// only the certificate fingerprints the daemon records; it must exist for
// them to be written.
void create_fingerprint_file(const config_paths& paths) {
  if (!paths.separate || access(kConfigFile, F_OK) == 0) return;
  if (FILE* file = fopen(kConfigFile, "w")) {
    fprintf(file,
            "; The certificate fingerprints quenlix records. Its settings are read\n"
            "; from %s.\n",
            paths.settings.c_str());
    fclose(file);
  }
}

// --version, --help, --check and a command line that cannot be understood
// end here, with the status to exit with; a run goes on (-1). Enters the
// working directory and fills `paths`.
int answer_command_line(const command_line& line, config_paths& paths) {
  if (!line.error.empty()) {
    fprintf(stderr, "%s\n\n%s", line.error.c_str(), kUsage);
    return 2;
  }
  paths = {kConfigFile, kLoggerConfig, false};
  if (!line.config_dir.empty()) {
    // Named from the directory the daemon was started in.
    std::error_code ignored;
    const std::filesystem::path dir = std::filesystem::absolute(line.config_dir, ignored);
    paths = {(dir / "quenlix.ini").string(), (dir / "quenlix.conf").string(), true};
  }
  if (!line.workdir.empty() && chdir(line.workdir.c_str()) != 0) {
    fprintf(stderr, "quenlix: cannot use working directory %s: %s\n", line.workdir.c_str(),
            strerror(errno));
    return 1;
  }
  switch (line.what) {
    case command_line::mode::version: printf("quenlix %s\n", kProgramVersion); return 0;
    case command_line::mode::help: fputs(kUsage, stdout); return 0;
    case command_line::mode::check: {
      const std::vector<std::string> problems = settings_problems(paths.settings, paths.logger);
      for (const std::string& problem : problems) printf("%s\n", problem.c_str());
      if (problems.empty()) printf("quenlix.ini and quenlix.conf: no problem found\n");
      return problems.empty() ? 0 : 1;
    }
    case command_line::mode::run: break;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // `quenlix --hash-password` prints the [Console] Password text for a
  // password read from standard input, and does nothing else.
  if (argc == 2 && std::string_view(argv[1]) == "--hash-password") {
    return quenlix::http::print_operator_password_hash();
  }

  hold_service_signals();
  config_paths paths;
  const int answered = answer_command_line(parse_command_line(argc, argv), paths);
  if (answered >= 0) return answered;

  // Log lines and the banner reach a pipe or file as they are written: a
  // daemon that is killed has no chance to flush a buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that closes early must cost a write error, not the process.
  signal(SIGPIPE, SIG_IGN);

  // The settings name the pid file. A second instance ends at its lock,
  // before it has opened a log file or its broker session.
  ini_init(paths.settings.c_str());
  pidfile_write(g_uConfig.pid_file);
  create_fingerprint_file(paths);
  own_daemon_files(paths.settings, paths.logger);

  logger_configure(paths.logger.c_str());
  logeger_option(LogOption_Level | LogOption_Time);
  for (const std::string& problem : settings_problems(paths.settings, paths.logger)) {
    LOG_INFO("warning: %s\n", problem.c_str());
  }

  read_certificate_checksums(kConfigFile);
  require_usable_ciphers();
  require_usable_credential();
  show_program_ver();
  create_certificate_dirs();
  // An update a crash cut short is settled before any device asks.
  recover_pem_sets();
  remove_backup_leftovers();
  get_lan_info(g_uConfig.interface_name, &mylan);

  s_ldb_handle = license_db_open(kLicenseDb);
  if (!s_ldb_handle) {
    LOG_INFO("Cannot open Riradavad DB [%s]\n", kLicenseDb);
    pidfile_remove();
    return 1;
  }
  LOG_INFO("SQLite DataBase : %s\n", kLicenseDb);
  count_devices_at_start();

  derive_serial_no(mylan.mac, g_uConfig.serial_no);
  if (strcmp(g_uConfig.serial_no, kZeroSerial) == 0) {
    LOG_INFO("warning: interface %s gave no hardware address: the serial number fell back to %s\n",
             g_uConfig.interface_name, kZeroSerial);
  }
  mqtt_option_init(*mqtt_var, g_uConfig.mqtt_server, g_uConfig.serial_no);
  mqtt_option_credentials(*mqtt_var, g_uConfig.mqtt_user, g_uConfig.mqtt_password,
                          g_uConfig.mqtt_ca_file, g_uConfig.mqtt_cert_file,
                          g_uConfig.mqtt_key_file);

  // Device messages reach main through the link's handler; the sink that
  // delivers their answers is in place before the link starts.
  wire_device_answers();
  // A change of the identity table reaches every open UID-manager page and
  // the metrics' device count.
  set_license_change_listener([] {
    uid_list_changed();
    devices_changed();
  });
  set_mqtt_message_handler(on_device_message);
  mqtt_client(mqtt_var);
  start_timer_thread();

  quenlix::http::raise_descriptor_limit();
  boost::asio::io_context& io = main_io();
  LOG_INFO("Starting web server on port %s\n", s_http_port);
  boost::system::error_code error;
  auto listener = quenlix::http::listener::bind(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(), kHttpPort),
      [](boost::asio::ip::tcp::socket socket) {
        std::make_shared<quenlix::http::http_session>(std::move(socket), connection_handlers())
            ->run();
      },
      error);
  if (!listener) {
    LOG_INFO("Failed to create listener\n");
    pidfile_remove();
    exit_with_threads_running(1);
  }
  listener->run();
  handle_service_signals(io, [listener] { listener->close(); });
  // From here on, the lines of one handled event reach the log in one write.
  logger_batch_events(io);
  run_main_loop(io);
}
