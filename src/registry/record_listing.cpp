#include "registry/record_listing.h"

#include <sqlite3.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "registry/license_db.h"
#include "runtime/guard.h"

namespace {

constexpr const char* kListingCache = "PRAGMA cache_size=-2048;";  // KiB

struct listing_job {
  int decode;
  std::string head;
  std::string tail;
  boost::asio::any_io_executor executor;
  std::function<void(block_text)> done;
};

block_text make_listing(sqlite3* db, const listing_job& job) {
  block_text listing(job.head);
  license_db_queryall(listing, db, job.decode);
  listing += job.tail;
  return listing;
}

// The listings asked for and not yet begun, and whether a thread works them
// off. Guarded by s_jobs_mutex.
std::mutex s_jobs_mutex;
std::deque<listing_job> s_jobs;
bool s_worker_running = false;

void hand_back(listing_job& job, block_text listing) {
  boost::asio::post(job.executor, [done = std::move(job.done),
                                   listing = std::move(listing)]() mutable {
    done(std::move(listing));
  });
}

// Works the queue off on a connection of its own, then ends. The last
// listing is handed back only once the connection is closed, under the
// queue's lock: whoever waits for it finds the thread done with everything
// but its own stack, and a listing asked for meanwhile starts a new thread
// that cannot overtake it.
void work_off(const std::string& db_path) {
  run_or_exit([&] {
    license_db_handle db = license_db_open(db_path.c_str());
    // A listing reads each page once, in order: a page cache would only hold
    // a second copy of the table beside the main connection's.
    if (db) sqlite3_exec(db.get(), kListingCache, nullptr, nullptr, nullptr);
    std::unique_lock lock(s_jobs_mutex);
    while (!s_jobs.empty()) {
      listing_job job = std::move(s_jobs.front());
      s_jobs.pop_front();
      lock.unlock();
      block_text listing = make_listing(db.get(), job);
      lock.lock();
      if (s_jobs.empty()) {
        db.reset();
        s_worker_running = false;
        hand_back(job, std::move(listing));
        return;
      }
      hand_back(job, std::move(listing));
    }
    db.reset();
    s_worker_running = false;
  });
}

}  // namespace

void list_records(int decode, std::string head, std::string tail,
                  boost::asio::any_io_executor executor, std::function<void(block_text)> done) {
  listing_job job{decode, std::move(head), std::move(tail), std::move(executor), std::move(done)};
  const char* opened = s_ldb_handle ? sqlite3_db_filename(s_ldb_handle.get(), "main") : nullptr;
  if (opened == nullptr || *opened == '\0') {
    // No file for a second connection: the daemon's own makes it, here.
    job.done(make_listing(s_ldb_handle.get(), job));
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
