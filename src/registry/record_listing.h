// Reads of the whole identity table (licenseQueryall, the console's UID list,
// the device count of the metrics), made off the main thread: at a fleet's
// size a listing takes seconds, in which the main thread would answer no
// device.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/block_text.h"

// Lists every record as license_db_queryall does (`decode` as there),
// between `head` and `tail`, on a thread with a connection of its own to the
// daemon's database (WAL: the listing is one consistent snapshot while the
// main thread goes on reading and writing), and hands it to `done` on
// `executor`. Listings are made one at a time, in the order asked; a thread
// runs while any is waiting and ends when none is. Without a database file
// (a database in memory) the listing is made at once, on s_ldb_handle.
// Called on the main thread.
void list_records(int decode, std::string head, std::string tail,
                  boost::asio::any_io_executor executor, std::function<void(block_text)> done);

// Counts the records as license_db_count does, on the same thread and in the
// same queue as the listings, and hands the count (-1 when the table cannot
// be read) to `done` on `executor`. At a fleet's size a count reads the whole
// index: tens of milliseconds the main thread would answer nothing in.
// Called on the main thread.
void count_records(boost::asio::any_io_executor executor, std::function<void(long long)> done);
