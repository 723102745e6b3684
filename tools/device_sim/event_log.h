// The simulator's account of what it does, one line per event, for the person
// or test watching it: "recv TOPIC PAYLOAD", "send TOPIC PAYLOAD", and so on.
#pragma once

#include <ostream>
#include <string_view>

namespace quenlix::device_sim {

class event_log {
 public:
  // `out` must outlive the log.
  explicit event_log(std::ostream& out) : out_(out) {}
  event_log(const event_log&) = delete;
  event_log& operator=(const event_log&) = delete;

  // Writes "KIND SUBJECT DETAIL" (or "KIND SUBJECT") and flushes it, so that a
  // reader polling the output sees whole lines at once. Control bytes in
  // `detail` are written as \xNN, which keeps any payload on its line.
  void write(std::string_view kind, std::string_view subject, std::string_view detail = {});

 private:
  std::ostream& out_;  // not owned
};

}  // namespace quenlix::device_sim
