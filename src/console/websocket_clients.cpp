#include "console/websocket_clients.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "backup/listing.h"
#include "certs/fingerprints.h"
#include "console/answer_waits.h"
#include "console/console_log.h"
#include "console/device_link.h"
#include "runtime/log_escape.h"
#include "runtime/text_form.h"
#include "console/websocket_actions.h"
#include "devicelink/openbox.h"
#include "http/form_vars.h"
#include "registry/record_listing.h"
#include "registry/uid_provisioning.h"
#include "runtime/config.h"
#include "runtime/guard.h"
#include "runtime/main_loop.h"
#include "runtime/redact.h"


namespace {

using quenlix::http::websocket_session;
using upgrade_request = boost::beast::http::request<boost::beast::http::string_body>;

// The greeting a connection is owed once its handshake is answered. It is
// chosen from the upgrade request and kept in the session: other handshakes
// may complete in between.
struct pending_greeting {
  int route = 0;         // 0: no greeting due
  std::string cid;       // route 3: the CID asked for; route 4: the client's own key
  std::string serialno;  // routes 3 and 4: the device's serial number
  int page = 0;          // the route the page connected to, kept for its life
};

// Query values longer than this many characters read as empty.
constexpr std::size_t kCidLimit = 31;
constexpr std::size_t kSerialLimit = 15;

// The longest line websocketSend logs for a frame.
constexpr std::size_t kSendLogLimit = 1023;

constexpr std::string_view kUidListHead = "{\"action\":\"uidlist\",\"data\":";
constexpr std::string_view kBackupListHead = "{\"data\":";
constexpr std::string_view kBackupListTail = "\"getDBRestoreList\",\"SerialNo\":\"%s\"}";
constexpr std::string_view kBackupFilter = ".zip";
constexpr std::string_view kGetconfigCommand =
    "{\"action\":\"getconfig\",\"data\":{\"SerialNo\":\"%s\",\"TimeStamp\":\"%s\"}}";
constexpr std::string_view kGetconfigNotice =
    "{\"action\":\"showoutput\",\"text\":\"Send getsystem command\"}";

// A query variable, or an empty text when it is missing or longer than
// `limit` characters.
std::string query_value(std::string_view query, const char* name, std::size_t limit) {
  std::string value(limit + 1, '\0');
  const int length = mg_get_http_var(query, name, value.data(), value.size());
  value.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return value;
}

// What each console page's path owes its client, in the order the paths are
// compared. `choose` reads the route's query values and logs the link.
struct route_row {
  std::string_view path;
  int route;
  void (*choose)(pending_greeting&, std::string_view query, const std::string& client_key);
};

constexpr route_row kRoutes[] = {
    {"/fileupload", 1,
     [](pending_greeting&, std::string_view, const std::string&) {
       LOG_FROM(kConsoleLogSource, "Websocket link /fileupload\n");
     }},
    {"/getuidlist", 2,
     [](pending_greeting&, std::string_view, const std::string&) {
       LOG_FROM(kConsoleLogSource, "Websocket link /getuidlist\n");
     }},
    {"/getdbrestore", 3,
     [](pending_greeting& pending, std::string_view query, const std::string&) {
       pending.cid = query_value(query, "CID", kCidLimit);
       pending.serialno = query_value(query, "SerialNo", kSerialLimit);
       LOG_FROM(kConsoleLogSource, "Websocket link /getdbrestore, cid=%s, serialno:%s\n",
                log_escape(pending.cid).c_str(), log_escape(pending.serialno).c_str());
     }},
    {"/getconfig", 4,
     [](pending_greeting& pending, std::string_view query, const std::string& client_key) {
       pending.serialno = query_value(query, "SerialNo", kSerialLimit);
       pending.cid = client_key;
       LOG_FROM(kConsoleLogSource, "Websocket link /getconfig, serialno:%s\n",
                log_escape(pending.serialno).c_str());
     }},
    {"/openbox", 5,
     [](pending_greeting&, std::string_view, const std::string&) {
       LOG_FROM(kConsoleLogSource, "Websocket link /openbox\n");
     }},
};

void append_backup_list(std::string& out, const std::string& cid, const std::string& serialno) {
  out += kBackupListHead;
  // A refused CID, or a directory that cannot be made, still greets in the
  // page's shape: the CID with no files.
  if (list_backups(out, cid, kBackupFilter) < 0) append_backup_listing(out, cid, {});
  out += fill_json_form(kBackupListTail, {serialno});
}

// Route 4 asks the device for its configuration on the page's behalf; the
// answer comes back to this client's key as a frame of its own.
// With DeviceAnswerTimeout set, the answer is watched for, and a link that is
// down is said in place of the notice.
void request_config(std::string& out, const std::string& client_key, const std::string& serialno) {
  bool published = false;
  if (console_link().usable() && device_topic_usable(serialno)) {
    published = console_link().publish(
        serialno, fill_json_form(kGetconfigCommand, {g_uConfig.serial_no, client_key}));
  }
  if (g_uConfig.device_answer_timeout > 0 && published) console_waits().expect(client_key);
  if (g_uConfig.device_answer_timeout > 0 && !published && device_topic_usable(serialno)) {
    out += kDeviceLinkDownNotice;
    return;
  }
  out += kGetconfigNotice;
}

// The route of "/getuidlist" in kRoutes, whose greeting is the UID list.
constexpr int kUidListRoute = 2;

// Has the UID list, greeting and all, made off the main thread (it may list
// the whole fleet) and hands it to `done` on `executor`.
void make_uid_list(boost::asio::any_io_executor executor, std::function<void(block_text)> done) {
  list_records(1, std::string(kUidListHead), "}", std::move(executor), std::move(done));
}

// Appends the greeting of `route` to `out`: 0, or -1 for no route (nothing
// appended). The UID list's route is made apart (make_uid_list).
int websocket_response(int route, block_text& out, const std::string& cid,
                       const std::string& serialno) {
  std::string text;
  switch (route) {
    case 1:
      out += checksum_greeting();
      return 0;
    case 3:
      append_backup_list(text, cid, serialno);
      out += text;
      return 0;
    case 4:
      request_config(text, cid, serialno);
      out += text;
      return 0;
    case 5:
      out += openbox_greeting();
      return 0;
    default:
      return -1;
  }
}

bool same_session(const std::weak_ptr<websocket_session>& a,
                  const std::weak_ptr<websocket_session>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Every WebSocket client is registered, whatever its path, so that device
// answers addressed to its key reach it. A reconnect from the same address
// and port takes the entry over.
void on_handshake_request(websocket_session& connection, const upgrade_request& request) {
  run_or_exit([&] {
    const std::string& key = connection.client_key();
    console_pages().join(connection);

    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    pending_greeting pending;
    for (const route_row& row : kRoutes) {
      if (path != row.path) continue;
      row.choose(pending, query, key);
      pending.route = row.route;
      console_pages().set_route(key, row.path);
      pending.page = row.route;
      break;
    }
    connection.handler_state() = std::move(pending);
  });
}

void on_handshake_done(websocket_session& connection) {
  run_or_exit([&] {
    auto* pending = std::any_cast<pending_greeting>(&connection.handler_state());
    if (pending == nullptr || pending->route == 0) return;
    block_text greeting;
    const int route = std::exchange(pending->route, 0);
    if (route == kUidListRoute) {
      // The page is greeted once the list is made, if it is still there.
      make_uid_list(connection.get_executor(),
                    [page = connection.weak_from_this()](block_text list) {
                      run_or_exit([&] {
                        if (const auto open = page.lock()) websocketSend(*open, std::move(list));
                      });
                    });
      return;
    }
    if (websocket_response(route, greeting, pending->cid, pending->serialno) == 0) {
      websocketSend(connection, std::move(greeting));
    }
  });
}

void on_frame(websocket_session& connection, std::string_view payload) {
  run_or_exit([&] {
    std::string reply;
    if (run_console_action(payload, reply, connection.client_key()) != 1) return;
    LOG_FROM(kConsoleLogSource, "Send websocket data: %s\n",
             log_escape(redact_secrets(reply)).c_str());
    websocketSend(connection, std::move(reply));
  });
}

// Only this connection's own entry goes: after a reconnect from the same
// address and port the key belongs to the newer connection.
void on_closed(websocket_session& connection) {
  run_or_exit([&] {
    LOG_FROM(kConsoleLogSource, "Websocket close [key:%s]\n", connection.client_key().c_str());
    console_pages().leave(connection);
  });
}

}  // namespace

bool is_console_route(std::string_view path) {
  return std::ranges::any_of(kRoutes, [&](const route_row& row) { return row.path == path; });
}

void console_clients::join(websocket_session& connection) {
  const std::string& key = connection.client_key();
  routes_.erase(key);  // a takeover names its own route
  if (pages_.insert_or_assign(key, connection.weak_from_this()).second) {
    LOG_FROM(kConsoleLogSource, "Insert websocket_hashmap [key:%s]\n", key.c_str());
  }
}

void console_clients::leave(websocket_session& connection) {
  const std::string& key = connection.client_key();
  const auto found = pages_.find(key);
  if (found == pages_.end() || !same_session(found->second, connection.weak_from_this())) return;
  pages_.erase(found);
  routes_.erase(key);
  console_waits().forget(key);
  LOG_FROM(kConsoleLogSource, "Delete websocket_hashmap [key:%s]\n", key.c_str());
}

void console_clients::set_route(const std::string& client_key, std::string_view route) {
  if (pages_.contains(client_key)) routes_[client_key] = route;
}

std::map<std::string_view, std::size_t> console_clients::count_by_route() const {
  std::map<std::string_view, std::size_t> counts;
  for (const auto& [key, page] : pages_) {
    const auto route = routes_.find(key);
    ++counts[route == routes_.end() ? std::string_view() : route->second];
  }
  return counts;
}

bool console_clients::send_to(const std::string& client_key, std::string_view text) {
  const auto found = pages_.find(client_key);
  if (found == pages_.end()) return false;
  const std::shared_ptr<websocket_session> connection = found->second.lock();
  if (!connection) return false;
  connection->send_text(std::string(text));
  return true;
}

bool console_clients::contains(const std::string& client_key) const {
  return pages_.contains(client_key);
}

std::size_t console_clients::send_to_each(
    const std::function<bool(websocket_session&)>& wanted,
    const std::shared_ptr<const block_text>& text) {
  std::size_t sent = 0;
  for (const auto& [key, page] : pages_) {
    const std::shared_ptr<websocket_session> connection = page.lock();
    if (!connection || !wanted(*connection)) continue;
    connection->send_text(text);  // one list, held by every page's queue
    ++sent;
  }
  return sent;
}

std::size_t console_clients::count(
    const std::function<bool(websocket_session&)>& wanted) const {
  std::size_t found = 0;
  for (const auto& [key, page] : pages_) {
    const std::shared_ptr<websocket_session> connection = page.lock();
    if (connection && wanted(*connection)) ++found;
  }
  return found;
}

console_clients& console_pages() {
  static console_clients registry;
  return registry;
}

namespace {

// A burst of changes (a script deleting records one by one) sends the list
// once: at most one list goes out per kUidListGap, the last change included.
constexpr std::chrono::milliseconds kUidListGap{1000};

struct uid_list_schedule {
  boost::asio::steady_timer timer{main_io()};
  std::chrono::steady_clock::time_point last_sent{};
  bool pending = false;  // the timer runs for a change not yet sent
};

uid_list_schedule& schedule() {
  static uid_list_schedule state;
  return state;
}

bool on_uid_manager(websocket_session& connection) {
  const auto* pending = std::any_cast<pending_greeting>(&connection.handler_state());
  return pending != nullptr && pending->page == kUidListRoute;
}

}  // namespace

void send_uid_list_to_pages() {
  // The list of a whole fleet is costly to build: only for pages that show it.
  if (console_pages().count(on_uid_manager) == 0) return;
  make_uid_list(main_io().get_executor(), [](block_text list) {
    run_or_exit([&] {
      const std::size_t sent = console_pages().send_to_each(
          on_uid_manager, std::make_shared<const block_text>(std::move(list)));
      if (sent > 0) LOG_FROM(kConsoleLogSource, "UID list sent to %zu pages\n", sent);
    });
  });
}

void uid_list_changed() {
  uid_list_schedule& state = schedule();
  if (state.pending) return;
  state.pending = true;
  state.timer.expires_at(std::max(std::chrono::steady_clock::now(),
                                  state.last_sent + kUidListGap));
  state.timer.async_wait([](boost::system::error_code error) {
    uid_list_schedule& state = schedule();
    state.pending = false;
    if (error) return;
    state.last_sent = std::chrono::steady_clock::now();
    run_or_exit([] { send_uid_list_to_pages(); });
  });
}

const quenlix::http::websocket_handlers& console_websocket_handlers() {
  static const quenlix::http::websocket_handlers handlers{
      .handshake_request = on_handshake_request,
      .handshake_done = on_handshake_done,
      .frame = on_frame,
      .closed = on_closed,
      .queue_limit = std::size_t{g_uConfig.websocket_queue_mib > 0 ? g_uConfig.websocket_queue_mib
                                                                    : 16U} *
                     1024 * 1024,
  };
  return handlers;
}

void websocketSend(websocket_session& connection, block_text text) {
  std::string line = connection.client_key();
  line += ' ';
  // Only the start of a long frame (the UID list of a whole fleet) is
  // logged, so only that much is masked: its first block holds far more
  // than is shown.
  const std::string_view head = text.empty() ? std::string_view() : text.blocks().front();
  line += log_escape(
      redact_secrets(head, kSendLogLimit > line.size() ? kSendLogLimit - line.size() : 0));
  if (line.size() > kSendLogLimit) line.resize(kSendLogLimit);
  LOG_FROM(kConsoleLogSource, "%s\n", line.c_str());
  // A connection that is closing drops the frame.
  connection.send_text(std::move(text));
}
