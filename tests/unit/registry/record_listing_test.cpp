#include "registry/record_listing.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "registry/license_db.h"
#include "registry_fixture.h"

namespace quenlix::test {
namespace {

using RecordListing = RegistryTest;

// A listing is made on the listing thread and handed back through the
// executor that asked, never inside the call: the caller (the main thread)
// goes on meanwhile. Listings come back in the order asked, each between its
// head and tail, in the form its `decode` names.
TEST_F(RecordListing, ListingsComeBackThroughTheirExecutorInTheOrderAsked) {
  add_device(kSerial1, kMac1, kUid1);
  add_device(kSerial2, kMac2, kUid2);
  std::string plain;
  license_db_queryall(plain, db_, 1);
  std::string stored;
  license_db_queryall(stored, db_, 0);

  boost::asio::io_context io;
  std::vector<std::string> got;
  list_records(1, "{\"data\":", "}", io.get_executor(),
               [&](block_text listing) { got.push_back(listing.str()); });
  list_records(0, "", "", io.get_executor(),
               [&](block_text listing) { got.push_back(listing.str()); });
  EXPECT_TRUE(got.empty()) << "nothing is handed back inside the call";

  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "{\"data\":" + plain + "}");
  EXPECT_EQ(got[1], stored);
}

// A database without a file has no second connection: the listing is made
// at once, on the daemon's own.
TEST_F(RecordListing, ADatabaseInMemoryIsListedAtOnce) {
  s_ldb_handle = license_db_open(":memory:");
  ASSERT_TRUE(s_ldb_handle);
  boost::asio::io_context io;
  std::string got = "<not yet>";
  list_records(1, "<", ">", io.get_executor(), [&](block_text listing) { got = listing.str(); });
  EXPECT_EQ(got, "<[]>");
}

}  // namespace
}  // namespace quenlix::test
