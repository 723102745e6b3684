// The console's WebSocket clients: the pages connected to the daemon, by
// client key, so that a device's answer reaches the page that sent the
// command. Everything here runs on the main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/websocket_session.h"

// The connected pages by client key (the protocol's websocket_hashmap; its
// log lines keep that name). Only the main thread registers, removes and
// sends (device answers reach main before they are routed), so there is no
// lock.
class console_clients {
 public:
  console_clients() = default;
  console_clients(const console_clients&) = delete;
  console_clients& operator=(const console_clients&) = delete;

  // Registers `connection` under its key. A reconnect from the same address
  // and port takes the entry over; only a new entry logs "Insert
  // websocket_hashmap".
  void join(quenlix::http::websocket_session& connection);
  // Removes `connection`'s entry, unless a newer connection of the same key
  // has taken it over.
  void leave(quenlix::http::websocket_session& connection);
  // Sends `text` as one text frame to the page of `client_key`; false when no
  // such page is connected.
  bool send_to(const std::string& client_key, std::string_view text);
  // Sends `text` as one frame to every registered page for which `wanted`
  // is true; returns how many got it.
  std::size_t send_to_each(
      const std::function<bool(quenlix::http::websocket_session&)>& wanted,
      const std::shared_ptr<const block_text>& text);
  // The number of registered pages for which `wanted` is true.
  std::size_t count(const std::function<bool(quenlix::http::websocket_session&)>& wanted) const;
  // True while a page is registered under `client_key`.
  bool contains(const std::string& client_key) const;
  // The number of registered pages.
  std::size_t size() const { return pages_.size(); }
  // Records the console route (a path of the daemon's route table, which
  // outlives the entry) the page of `client_key` opened.
  void set_route(const std::string& client_key, std::string_view route);
  // The registered pages by route; "" for a page on a path that is no route.
  std::map<std::string_view, std::size_t> count_by_route() const;
  void clear() {
    pages_.clear();
    routes_.clear();
  }

 private:
  std::unordered_map<std::string, std::weak_ptr<quenlix::http::websocket_session>> pages_;
  std::unordered_map<std::string, std::string_view> routes_;  // by key, for pages on a route
};

// The daemon's one registry of console pages.
console_clients& console_pages();

// Sends the UID list, as the /getuidlist greeting carries it, to every page
// connected to /getuidlist once it is made (off the main thread; the pages
// connected then get it). Main thread.
void send_uid_list_to_pages();

// The identity table has changed: every UID-manager page gets the new list
// soon, so no page works from an out-of-date one. Changes that follow each
// other closely are sent as one list, at most one a second. Main thread.
void uid_list_changed();

// The event handlers of every console WebSocket: registration, routes and
// greetings, frames to the action dispatcher, clean-up at close.
const quenlix::http::websocket_handlers& console_websocket_handlers();

// True for the paths of the console's pages, the only ones a WebSocket
// upgrade is accepted on.
bool is_console_route(std::string_view path);

// Sends `text` as one text frame to `connection` and logs it with "Token" and
// "Password" values masked.
void websocketSend(quenlix::http::websocket_session& connection, block_text text);
