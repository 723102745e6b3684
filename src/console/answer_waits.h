// The console commands that wait for their device's answer. With [System]
// DeviceAnswerTimeout set, a page whose command has had no answer in that
// many seconds is told so with a "showoutput" notice. Answers carry only the
// page's key, so an answer ends the page's oldest wait. Main thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

// The notices a page gets instead of its device's answer.
inline constexpr std::string_view kNoDeviceAnswerNotice =
    "{\"action\":\"showoutput\",\"text\":\"device did not answer\"}";
inline constexpr std::string_view kDeviceLinkDownNotice =
    "{\"action\":\"showoutput\",\"text\":\"device link down\"}";

class answer_waits {
 public:
  answer_waits();
  answer_waits(const answer_waits&) = delete;
  answer_waits& operator=(const answer_waits&) = delete;

  // The page of `client_key` has sent a command its device answers; nothing
  // without a timeout. A page waits for at most a few dozen answers at once:
  // past that a command is not watched.
  void expect(const std::string& client_key);
  // A device answer has reached the page: its oldest wait is over.
  void answered(const std::string& client_key);
  // The page has gone: its waits with it.
  void forget(const std::string& client_key);
  // The waits of every page together.
  std::size_t size() const;

 private:
  struct page {
    std::deque<std::chrono::steady_clock::time_point> deadlines;  // oldest first
    std::unique_ptr<boost::asio::steady_timer> timer;  // set to the oldest deadline
  };
  void arm(const std::string& client_key, page& waits);
  void expire(const std::string& client_key);

  std::unordered_map<std::string, page> pages_;  // by client key; no empty entry
};

// The console's one record of waiting commands.
answer_waits& console_waits();

// Hands a device's answer to the page of `client_key`, ending its oldest
// wait; false when no such page is connected.
bool relay_device_answer(const std::string& client_key, std::string_view text);
