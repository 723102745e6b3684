#include "registry/record_listing.h"

#include <sqlite3.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "registry/license_db.h"
#include "runtime/guard.h"

namespace {

constexpr const char* kListingCache = "PRAGMA cache_size=-2048;";  // KiB

// One read of the table: `read` runs once, on the listing thread with its
// connection, and returns what is then run on `executor`, the answer. The
// answer takes the caller's callback with it: nothing the caller handed in
// is left to be destroyed on the listing thread.
struct read_job {
  boost::asio::any_io_executor executor;
  std::function<std::function<void()>(sqlite3*)> read;
};

block_text make_listing(sqlite3* db, int decode, const std::string& head,
                        const std::string& tail) {
  block_text listing(head);
  license_db_queryall(listing, db, decode);
  listing += tail;
  return listing;
}

// The reads asked for and not yet begun, and whether a thread works them
// off. Guarded by s_jobs_mutex.
std::mutex s_jobs_mutex;
std::deque<read_job> s_jobs;
bool s_worker_running = false;

void hand_back(read_job& job, std::function<void()> answer) {
  boost::asio::post(job.executor, std::move(answer));
}

// Works the queue off on a connection of its own, then ends. The last
// answer is handed back only once the connection is closed, under the
// queue's lock: whoever waits for it finds the thread done with everything
// but its own stack, and a read asked for meanwhile starts a new thread that
// cannot overtake it.
void work_off(const std::string& db_path) {
  run_or_exit([&] {
    license_db_handle db = license_db_open(db_path.c_str());
    // A listing reads each page once, in order: a page cache would only hold
    // a second copy of the table beside the main connection's.
    if (db) sqlite3_exec(db.get(), kListingCache, nullptr, nullptr, nullptr);
    std::unique_lock lock(s_jobs_mutex);
    while (!s_jobs.empty()) {
      read_job job = std::move(s_jobs.front());
      s_jobs.pop_front();
      lock.unlock();
      std::function<void()> answer = job.read(db.get());
      lock.lock();
      if (s_jobs.empty()) {
        db.reset();
        s_worker_running = false;
        hand_back(job, std::move(answer));
        return;
      }
      hand_back(job, std::move(answer));
    }
    db.reset();
    s_worker_running = false;
  });
}

void queue_read(read_job job) {
  const char* opened = s_ldb_handle ? sqlite3_db_filename(s_ldb_handle.get(), "main") : nullptr;
  if (opened == nullptr || *opened == '\0') {
    // No file for a second connection: the daemon's own reads it, here.
    job.read(s_ldb_handle.get())();
    return;
  }
  std::lock_guard lock(s_jobs_mutex);
  s_jobs.push_back(std::move(job));
  if (s_worker_running) return;
  try {
    std::thread(work_off, std::string(opened)).detach();
    s_worker_running = true;
  } catch (const std::system_error&) {
    // No thread can be started: like every failure to get resources for
    // the daemon's own work, that ends it.
    std::exit(-1);
  }
}

}  // namespace

void list_records(int decode, std::string head, std::string tail,
                  boost::asio::any_io_executor executor, std::function<void(block_text)> done) {
  queue_read({std::move(executor),
              [decode, head = std::move(head), tail = std::move(tail),
               done = std::move(done)](sqlite3* db) mutable -> std::function<void()> {
                // Shared, for the answer must be copyable.
                auto listing = std::make_shared<block_text>(make_listing(db, decode, head, tail));
                return [done = std::move(done), listing] { done(std::move(*listing)); };
              }});
}

void count_records(boost::asio::any_io_executor executor, std::function<void(long long)> done) {
  queue_read({std::move(executor),
              [done = std::move(done)](sqlite3* db) mutable -> std::function<void()> {
                std::string error;
                const long long count = license_db_count(db, error);
                return [done = std::move(done), count] { done(count); };
              }});
}
