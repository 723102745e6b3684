// The REST dispatcher: finds a request's path in a table of functions, calls
// the function and wraps its output in the JSON envelope of a chunked reply.
// Asynchronous functions park the connection in the pending-request registry
// until the device's answer arrives. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "http/http_session.h"
#include "http/rest_function.h"

// The requests parked until their device answers, by client key (the
// protocol's restful_hashmap; its log lines keep that name). An entry lives
// from the park until its connection closes; an answered entry stays, with
// no connection, until then. Only the main thread parks, answers and forgets
// (device messages reach main before they are routed), so there is no lock.
// With [System] DeviceAnswerTimeout set, a request that has had no answer
// when that many seconds have passed gets its function's failure envelope
// with "device did not answer" and is closed as an answered one is.
class pending_requests {
 public:
  pending_requests() = default;
  pending_requests(const pending_requests&) = delete;
  pending_requests& operator=(const pending_requests&) = delete;

  // Parks `connection` with the function's output `action` (at most 31
  // characters count) for `function` (the row's name, for the counters). A
  // second request of the same client replaces the first and its deadline;
  // only a new entry logs "Insert restful_hashmap".
  void park(quenlix::http::http_session& connection, std::string_view action,
            std::string_view function = {});
  // Sends the device's `result` to the request parked under `client_key` in
  // the success envelope with the parked action, then closes its connection.
  // False when no request waits there (never parked, answered or timed out
  // already, or gone), or the reply would pass 1 MiB: then nothing is sent,
  // and the answer is dropped with a log line.
  bool answer(const std::string& client_key, std::string_view result);
  // The close clean-up: removes the entry of `connection`, unless a newer
  // connection of the same key has parked since.
  void forget(const quenlix::http::http_session& connection);
  // True while an entry stands under `client_key`.
  bool contains(const std::string& client_key) const;
  // The requests still waiting for their answer.
  std::size_t waiting() const;
  void clear() { entries_.clear(); }

 private:
  struct entry {
    std::string action;  // the function's output
    std::string_view function;  // the row's name, for the counters
    std::weak_ptr<quenlix::http::http_session> connection;  // empty once answered or closed
    std::unique_ptr<boost::asio::steady_timer> deadline;  // set with DeviceAnswerTimeout
    uint64_t generation = 0;  // which park the deadline belongs to
    bool waiting = false;     // parked, neither answered nor timed out
  };
  // The deadline of the park `generation` under `client_key` has passed.
  void expire(const std::string& client_key, uint64_t generation);

  std::unordered_map<std::string, entry> entries_;  // by client key
  uint64_t parks_ = 0;  // parks so far, to tell a deadline's own park from a later one
};

// The daemon's one registry of parked requests.
pending_requests& parked_requests();

// Answers (or parks) one API request with the functions of `table`. A
// function that throws (it can only run out of memory) ends the daemon.
void handle_api_call(quenlix::http::http_session& connection,
                     const quenlix::http::string_request& request,
                     std::span<const rest_row> table);

// The clean-up when a plain HTTP connection closes: logs it and removes the
// connection's parked request, if one is left.
void restful_close(quenlix::http::http_session& connection);

// The chunked reply around `envelope`: head, one chunk, the last chunk.
std::string chunked_reply(std::string_view envelope);
