// The console's WebSocket clients over real connections: registration, the
// five routes and their greetings, frames answered, clean-up at close. The
// connections are accepted the way the daemon accepts them: an HTTP session
// that hands the upgrade to a WebSocket session with the console's handlers.
#include "console/websocket_clients.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "certs/fingerprints.h"
#include "cipher/cipher.h"
#include "console_fixture.h"
#include "http/http_session.h"
#include "http/websocket_session.h"
#include "registry/license_db.h"
#include "runtime/main_loop.h"
#include "websocket_client.h"

namespace quenlix::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Carries both id and mac, without which renewuid would answer with an empty frame. The notice
// comes back even with the link down, so the tests can use it to provoke one known reply.
constexpr const char* kRenewFrame =
    R"({"action":"renewuid","data":{"id":"SN0000000001","mac":"00:11"}})";
// What /openbox greets with when no exchange is running. The token is empty here, whereas the
// reply to stoplinkdevice has a space in it.
constexpr const char* kIdleGreeting = "{\"ProcessStep\":\"255\",\"Token\":\"\",\"SerialNo\":\"\"}";
// /getconfig greets with this text whether or not a command really went out: also with the link
// down and also without a serial number.
constexpr const char* kConfigNotice =
    "{\"action\":\"showoutput\",\"text\":\"Send getsystem command\"}";

// A console page's end of one connection.
struct page {
  // The page's socket runs on the same io_context as the daemon's side, so one loop serves both
  // ends.
  explicit page(asio::io_context& io) : ws(io) {}
  websocket_client ws;
  std::string key;  // the daemon's key for this client
};

// Plays both ends of each connection on one thread and one io_context. Nothing moves on its own:
// each helper starts an asynchronous operation and then turns the loop through pump_until() until
// its handler has run. Pages stay open until TearDown() unless a test closes them.
class ConsoleClients : public ConsoleTest {
 protected:
  // The base comes first: it opens the log and the database that the greetings and handlers use.
  void SetUp() override {
    ConsoleTest::SetUp();
    // The HTTP session calls this for an upgrade request. The WebSocket session takes over socket
    // and request, and the test keeps no pointer to it, so it has to keep itself alive while it
    // runs.
    handlers_.websocket = [](tcp::socket socket, http::string_request request) {
      std::make_shared<http::websocket_session>(std::move(socket), console_websocket_handlers())
          ->run(std::move(request));
    };
  }

  // The order matters: close the pages, let the daemon's side notice and deregister them, and only
  // then let the base reset the log and the database, which the close handlers may still be using.
  void TearDown() override {
    for (auto& open_page : pages_) {
      // A test may have closed this socket already, so an error here means nothing.
      boost::system::error_code ignored;
      open_page->ws.socket().close(ignored);
    }
    // The daemon learns of the closed sockets only while the loop runs. The result is not checked;
    // the next line deals with whatever is left.
    pump_until([] { return console_pages().size() == 0; });
    // The registry is global. Entries that survived the wait would otherwise show up in the next
    // test.
    console_pages().clear();
    ConsoleTest::TearDown();
  }

  // Runs the daemon's side (and the pages') until `condition` holds, for ten
  // seconds at most.
  bool pump_until(const std::function<bool()>& condition) {
    // Uses the steady clock, so a change of the system time neither cuts the wait short nor
    // stretches it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the loop is turned: if it already holds, no handler runs at
    // all.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Short slices bring the condition up for a fresh check about every five milliseconds.
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Opens a WebSocket on `target` (path and query) and waits for the
  // handshake.
  page& open(const std::string& target) { return open_from(target, acceptor_, 0); }

  // As open(), from local port `port` (0: any) to `acceptor`: a page that
  // reconnects from the same address and port has the same client key.
  page& open_from(const std::string& target, tcp::acceptor& acceptor, unsigned short port) {
    // Pages are held by pointer, so the reference returned here stays valid when a later open()
    // makes the vector grow. Tests rely on this when they hold several pages at once.
    auto& opened = *pages_.emplace_back(std::make_unique<page>(io_));
    tcp::socket& socket = opened.ws.socket();
    socket.open(tcp::v4());
    // Has to precede bind(). It lets a second socket bind to a local port that an open connection
    // is still using, as the takeover test needs.
    socket.set_option(tcp::socket::reuse_address(true));
    // Port 0 lets the system choose a free one; a given port reproduces an earlier client key.
    socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The blocking connect finishes as soon as the system has queued the connection on the
    // listening socket, so a single thread can connect first and accept afterwards.
    socket.connect(acceptor.local_endpoint());
    // Made from the client's own end of the connection, which is the peer address the daemon sees.
    // It can be read only once the port has been assigned.
    opened.key = http::make_client_key(opened.ws.socket().local_endpoint());
    // accept() returns at once because the connection is already waiting. The session then handles
    // the upgrade while the handshake below is being pumped.
    std::make_shared<http::http_session>(acceptor.accept(), handlers_)->run();
    bool done = false;
    boost::system::error_code error;
    opened.ws.async_handshake("127.0.0.1", target, [&](boost::system::error_code result) {
      error = result;
      done = true;
    });
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
    // functions. The same holds for receive().
    EXPECT_TRUE(pump_until([&] { return done; })) << target;
    EXPECT_FALSE(error) << error.message();
    return opened;
  }

  // The next text frame the daemon sent to `client`.
  std::string receive(page& client) {
    bool done = false;
    boost::system::error_code error;
    std::string frame;
    bool text = false;
    // The read starts only now. A frame that arrived earlier waits in the connection, so
    // successive calls return the frames in the order the daemon sent them, beginning with the
    // greeting.
    client.ws.async_read([&](boost::system::error_code result, std::string payload, bool is_text) {
      error = result;
      frame = std::move(payload);
      text = is_text;
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; }));
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(text);
    return frame;
  }

  // Returns when the frame has been written, not when the daemon has acted on it. Follow it with
  // receive() or pump_until() before checking any effect.
  void send(page& client, const std::string& text) {
    bool done = false;
    client.ws.async_write(text, [&](boost::system::error_code) { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
  }

  // Returns when the page's side of the close is done. The daemon may deregister the client a
  // little later, so tests wait for that separately.
  void close(page& client) {
    bool done = false;
    client.ws.async_close([&](boost::system::error_code) { done = true; });
    ASSERT_TRUE(pump_until([&] { return done; }));
  }

  static bool registered(const std::string& key) { return console_pages().contains(key); }
  static bool has_entry(const std::string& key) { return console_pages().contains(key); }

  // `first` appears in the log, and `second` after it.
  void expect_logged_in_order(const std::string& first, const std::string& second) {
    const std::string log = log_text();
    // The search for `second` starts behind the end of the first match, so the two cannot overlap.
    // Other lines may stand between them.
    const std::size_t at = log.find(first);
    // Stops here when `first` is absent, since the offset used in the next line would be
    // meaningless.
    ASSERT_NE(at, std::string::npos) << first << " in\n" << log;
    EXPECT_NE(log.find(second, at + first.size()), std::string::npos) << second << " in\n" << log;
  }

  // Declared first and therefore destroyed last, after the acceptor and the pages, whose sockets
  // depend on it.
  asio::io_context io_;
  // Listens on a port chosen by the system, so parallel runs do not collide. Pages find it through
  // local_endpoint().
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  http::http_handlers handlers_;
  std::vector<std::unique_ptr<page>> pages_;
};

// Checks that all eighteen fields are sent in a fixed order, with an empty string for each value
// the file lacks.
TEST_F(ConsoleClients, FileuploadGreetsWithTheEighteenChecksums) {
  // Three of the eighteen are set; the others are missing from the file.
  const std::string ini = scratch_.file("fingerprints.ini");
  // Section and key together select the field: "SeviceNtPemMd5" under [MosliVantorel] turns up as
  // MVASNPEMMD5. The spelling of the keys has to stay as it is for the values to be found.
  write_text(ini,
             "[System]\nPemMd5=0123456789abcdef0123456789abcdef\n"
             "[TirsaKelmo]\nKeyPemMd5=tke-key\n"
             "[MosliVantorel]\nSeviceNtPemMd5=mvas-nt\n");
  // Must run before the page opens, because the greeting is made from the values loaded by then.
  read_certificate_checksums(ini.c_str());

  page& client = open("/fileupload");
  const std::string greeting =
      "{\"action\":\"fileupload\",\"PEMMD5\":\"0123456789abcdef0123456789abcdef\","
      "\"NOTIFIPEMMD5\":\"\",\"TKEKPEMMD5\":\"tke-key\",\"TKESPEMMD5\":\"\",\"TVAKPEMMD5\":\"\","
      "\"TVASPEMMD5\":\"\",\"TKEKNPEMMD5\":\"\",\"TKESNPEMMD5\":\"\",\"TVAKNPEMMD5\":\"\","
      "\"TVASNPEMMD5\":\"\",\"MKEKPEMMD5\":\"\",\"MKESPEMMD5\":\"\",\"MVAKPEMMD5\":\"\","
      "\"MVASPEMMD5\":\"\",\"MKEKNPEMMD5\":\"\",\"MKESNPEMMD5\":\"\",\"MVAKNPEMMD5\":\"\","
      "\"MVASNPEMMD5\":\"mvas-nt\"}";
  EXPECT_EQ(receive(client), greeting);
  // The client is registered before its route is handled and, as the next check shows, before the
  // greeting is logged.
  expect_logged_in_order("Insert websocket_hashmap [key:" + client.key + "]\n",
                         "Websocket link /fileupload\n");
  expect_logged_in_order("Websocket link /fileupload\n", client.key + " " + greeting + "\n");
  EXPECT_TRUE(registered(client.key));
}

// The identity is stored encrypted, and the page must receive serial, MAC and UID in plain text.
TEST_F(ConsoleClients, GetuidlistGreetsWithThePlainUidList) {
  std::string ignored;
  ASSERT_EQ(license_db_update(ignored, s_ldb_handle.get(), TeaEncrypt("SN0000000001")->c_str(),
                              TeaEncrypt("00:11:22:33:44:55")->c_str(),
                              AesEncrypt("UIDAAAAAAAAAAAAAAAAA")->c_str()),
            0);
  page& client = open("/getuidlist");
  EXPECT_EQ(receive(client),
            "{\"action\":\"uidlist\",\"data\":"
            "[[\"SN0000000001\",\"00:11:22:33:44:55\",\"UIDAAAAAAAAAAAAAAAAA\"]]}");
  expect_logged_in_order("Insert websocket_hashmap [key:" + client.key + "]\n",
                         "Websocket link /getuidlist\n");
}

// The restore page's greeting, run in a scratch working directory holding a
// backup store.
class RestoreGreeting : public ConsoleClients {
 protected:
  // Builds a store with things that must be left out (a subdirectory, a file without .zip, an
  // .ini) next to the archives. Each file has a size of its own, so a mixed-up entry shows in the
  // listing.
  void SetUp() override {
    ConsoleClients::SetUp();
    fs::create_directories(store() / "A1" / "now");
    add_archive("A1/localcms_20220407.zip", 4);
    add_archive("A1/localcms_20220408.zip", 5);
    add_archive("A1/localcms.zip", 6);
    add_archive("A1/MD5SUMS", 7);
    add_archive("db_backup.ini", 8);
    add_archive("top.zip", 9);
  }

  // Lies below the directory that here_ makes current, so the daemon's side reaches it through a
  // relative path.
  fs::path store() const { return scratch_.path() / "web" / "db_backup"; }

  // A file modified on 7 April 2022 at 09:05 local time.
  void add_archive(const std::string& name, std::size_t size) {
    // Writes exactly `size` bytes, the number the listing must show as text.
    write_text(store() / name, std::string(size, 'z'));
    // All files share one time, so it cannot influence the order of the listing. It is given as
    // local time, which makes the expected "22/4/7 9:5" independent of the machine's time zone.
    ASSERT_TRUE(set_file_time(store() / name, local_time(2022, 4, 7, 9, 5)));
  }

  // scratch_ belongs to a base class and so exists before this member and outlives it. The
  // directory is already current when SetUp() runs.
  working_dir here_{scratch_.path()};
};

// The directory "now" and MD5SUMS are missing from the list. Names run in descending order:
// 20220408 before 20220407, and localcms.zip last because "." sorts before "_". Dates are written
// without leading zeros.
TEST_F(RestoreGreeting, GreetsWithTheCidsZipArchivesAndTheSerialNumber) {
  page& client = open("/getdbrestore?CID=A1&SerialNo=SN0000000001");
  EXPECT_EQ(receive(client),
            "{\"data\":{\"CID\":\"A1\",\"file\":["
            "[\"localcms_20220408.zip\",\"5\",\"22/4/7 9:5\"],"
            "[\"localcms_20220407.zip\",\"4\",\"22/4/7 9:5\"],"
            "[\"localcms.zip\",\"6\",\"22/4/7 9:5\"]]},"
            "\"action\":\"getDBRestoreList\",\"SerialNo\":\"SN0000000001\"}");
  expect_logged_in_order("Insert websocket_hashmap [key:" + client.key + "]\n",
                         "Websocket link /getdbrestore, cid=A1, serialno:SN0000000001\n");
}

// Without a CID the store's own top level is listed, so A1's archives do not appear and
// db_backup.ini is left out for not being a .zip. The empty values still keep their place in the
// greeting.
TEST_F(RestoreGreeting, WithoutCidListsTheTopOfTheStore) {
  page& client = open("/getdbrestore");
  EXPECT_EQ(receive(client),
            "{\"data\":{\"CID\":\"\",\"file\":[[\"top.zip\",\"9\",\"22/4/7 9:5\"]]},"
            "\"action\":\"getDBRestoreList\",\"SerialNo\":\"\"}");
  EXPECT_NE(log_text().find("Websocket link /getdbrestore, cid=, serialno:\n"), std::string::npos);
}

// 32 and 16 characters are one more than is accepted. The values are dropped rather than cut, so
// the answer is the same as with no query at all.
TEST_F(RestoreGreeting, TooLongQueryValuesReadAsEmpty) {
  page& client =
      open("/getdbrestore?CID=" + std::string(32, 'C') + "&SerialNo=" + std::string(16, '1'));
  EXPECT_EQ(receive(client),
            "{\"data\":{\"CID\":\"\",\"file\":[[\"top.zip\",\"9\",\"22/4/7 9:5\"]]},"
            "\"action\":\"getDBRestoreList\",\"SerialNo\":\"\"}");
  // A dropped CID must not leave a directory behind, as an accepted new one does.
  EXPECT_FALSE(fs::exists(store() / std::string(32, 'C')));
}

// The other side of the limit: 31 characters for the CID and 15 for the serial still pass. The CID
// is unknown, so its list is empty.
TEST_F(RestoreGreeting, LongestQueryValuesAreTaken) {
  const std::string cid(31, 'C');
  const std::string serial(15, '1');
  page& client = open("/getdbrestore?CID=" + cid + "&SerialNo=" + serial);
  EXPECT_EQ(receive(client), "{\"data\":{\"CID\":\"" + cid +
                                 "\",\"file\":[]},\"action\":\"getDBRestoreList\",\"SerialNo\":\"" +
                                 serial + "\"}");
  EXPECT_TRUE(fs::is_directory(store() / cid)) << "a new CID's directory is made empty";
}

// A refused CID gives an empty list but still the usual frame with its serial number. "A1/now" is
// refused although that directory exists: a CID may name only a direct child of the store.
TEST_F(RestoreGreeting, RefusedCidKeepsTheShapeAndMakesNoDirectory) {
  // Counts everything below the scratch directory and not just the store, because "../x" would end
  // up beside the store, in web.
  const auto before = std::distance(fs::recursive_directory_iterator(scratch_.path()),
                                    fs::recursive_directory_iterator());
  // %2F is an encoded slash, so these values become paths only after the query has been decoded.
  for (const char* query :
       {"CID=..&SerialNo=S1", "CID=..%2Fx&SerialNo=S1", "CID=A1%2Fnow&SerialNo=S1"}) {
    page& client = open(std::string("/getdbrestore?") + query);
    const std::string greeting = receive(client);
    // Pins the empty list and the serial number but leaves open which CID text is echoed.
    EXPECT_NE(greeting.find("\"file\":[]},\"action\":\"getDBRestoreList\",\"SerialNo\":\"S1\"}"),
              std::string::npos)
        << greeting;
    // rfind() with position 0 can match only at the very start, which makes this a test for the
    // prefix.
    EXPECT_EQ(greeting.rfind("{\"data\":{\"CID\":\"", 0), 0u) << greeting;
  }
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(scratch_.path()),
                          fs::recursive_directory_iterator()),
            before);
}

TEST_F(ConsoleClients, GetconfigWithTheLinkDownOnlyNotifies) {
  // Has to happen before the page opens, since the route uses the link while it greets.
  set_console_link_for_test(real_link_);  // the daemon's own link: none yet
  page& client = open("/getconfig?SerialNo=SN0000000001");
  EXPECT_EQ(receive(client), kConfigNotice);
  expect_logged_in_order("Insert websocket_hashmap [key:" + client.key + "]\n",
                         "Websocket link /getconfig, serialno:SN0000000001\n");
  EXPECT_TRUE(g_published.empty());
}

// The published frame carries the page's own key as "TimeStamp" and goes to the topic named by the
// page's SerialNo.
TEST_F(ConsoleClients, GetconfigAsksTheDeviceOnThePagesBehalf) {
  g_link_up = true;
  page& client = open("/getconfig?SerialNo=SN0000000001");
  EXPECT_EQ(receive(client), kConfigNotice);
  // ASSERT, because the next line reads element 0.
  ASSERT_EQ(g_published.size(), 1u);
  // The outer parentheses keep the preprocessor from splitting the braced value at its commas.
  EXPECT_EQ(g_published[0],
            (published{"SN0000000001", "{\"action\":\"getconfig\",\"data\":{\"SerialNo\":\"" +
                                           std::string(kDaemonSerial) + "\",\"TimeStamp\":\"" +
                                           client.key + "\"}}"}));
}

// The link is up, so the missing serial number is the only reason left for publishing nothing.
TEST_F(ConsoleClients, GetconfigWithoutSerialPublishesNothing) {
  g_link_up = true;
  page& client = open("/getconfig");
  EXPECT_EQ(receive(client), kConfigNotice);
  EXPECT_TRUE(g_published.empty());
}

// Opening the page must not start a countdown when there is no exchange to keep alive.
TEST_F(ConsoleClients, OpenboxWhileIdleGreetsIdleAndLeavesTheCountdown) {
  page& client = open("/openbox");
  EXPECT_EQ(receive(client), kIdleGreeting);
  EXPECT_EQ(openbox_snapshot().cur_token_cnt, 0);
  expect_logged_in_order("Insert websocket_hashmap [key:" + client.key + "]\n",
                         "Websocket link /openbox\n");
}

// The page needs the real token in its frame, while the log line for the same frame must mask it.
TEST_F(ConsoleClients, OpenboxDuringAnExchangeGreetsWithItAndLogsNoToken) {
  openbox_token_answer("TK9secret", "BOX7", "2");
  // Three ticks bring the counter from 120 down to 117, so the reset that follows can be told from
  // a counter that never moved.
  for (int tick = 0; tick < 3; ++tick) openbox_time_check();
  ASSERT_EQ(openbox_snapshot().cur_token_cnt, 117);

  page& client = open("/openbox");
  EXPECT_EQ(receive(client),
            "{\"ProcessStep\":\"2\",\"Token\":\"TK9secret\",\"SerialNo\":\"BOX7\"}");
  // The page's opening put the counter back to its full 120.
  EXPECT_EQ(openbox_snapshot().cur_token_cnt, 120) << "a page that opens keeps the exchange alive";
  EXPECT_NE(log_text().find(client.key + " {\"ProcessStep\":\"2\",\"Token\":\"****\","
                                         "\"SerialNo\":\"BOX7\"}\n"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(log_text().find("TK9secret"), std::string::npos);
}

// The exchange is shared by all pages: one page stops it and another, opened later, is greeted as
// idle.
TEST_F(ConsoleClients, StoplinkdeviceAnswersAndTheNextPageSeesIdle) {
  openbox_token_answer("TK9", "BOX7", "1");
  page& first = open("/openbox");
  // Takes the greeting off the connection; otherwise the next receive() would return it in place
  // of the reply.
  receive(first);
  send(first, R"({"action":"stoplinkdevice","data":{}})");
  EXPECT_EQ(receive(first), "{\"ProcessStep\":\"255\",\"Token\":\" \",\"SerialNo\":\"\"}");
  page& second = open("/openbox");
  EXPECT_EQ(receive(second), kIdleGreeting);
}

// A path outside the known routes gets no greeting and no "Websocket link" line, yet its client is
// registered and its frames go through the dispatcher like any other.
TEST_F(ConsoleClients, UnknownPathIsRegisteredWithoutGreetingAndItsFramesAreAnswered) {
  page& client = open("/somewhere?CID=A1");
  EXPECT_TRUE(registered(client.key));
  // Sent before the frame that does get a reply: if the heartbeat were answered, that answer would
  // arrive first and the check below would fail.
  send(client, R"({"action":"heartbeat","data":{}})");
  send(client, kRenewFrame);
  EXPECT_EQ(receive(client), kRenewed) << "no greeting, and no answer to the heartbeat";

  const std::string log = log_text();
  EXPECT_NE(log.find("Insert websocket_hashmap [key:" + client.key + "]\n"), std::string::npos);
  EXPECT_EQ(log.find("Websocket link"), std::string::npos) << log;
  EXPECT_EQ(log.find("heartbeat"), std::string::npos) << log;
  // One exchange leaves three lines in this order: the frame read, the frame sent, and the sent
  // text again behind the client's key.
  expect_logged_in_order(std::string("read websocket data: ") + kRenewFrame + "\n",
                         std::string("Send websocket data: ") + kRenewed + "\n");
  expect_logged_in_order(std::string("Send websocket data: ") + kRenewed + "\n",
                         client.key + " " + kRenewed + "\n");
}

TEST_F(ConsoleClients, FrameWithoutActionIsAnsweredWithTheFixedFailure) {
  page& client = open("/fileupload");
  // The route's greeting has to be read first, so that the next frame is the answer.
  receive(client);
  send(client, "not json at all");
  EXPECT_EQ(receive(client),
            "{\"action\":\"updatepem\",\"data\":\"apns_pushkit.pem update fail!\"}");
}

TEST_F(ConsoleClients, SendLogLineIsCutTo1023Characters) {
  // Each entry adds about 60 characters to the greeting, so forty make roughly 2400, well past the
  // limit of the log line.
  for (int i = 0; i < 40; ++i) {
    std::string ignored;
    const std::string serial = "SN" + std::to_string(1000000000 + i);
    ASSERT_EQ(license_db_update(ignored, s_ldb_handle.get(), TeaEncrypt(serial)->c_str(),
                                TeaEncrypt("00:11:22:33:44:55")->c_str(),
                                AesEncrypt("UIDAAAAAAAAAAAAAAAAA")->c_str()),
              0);
  }
  page& client = open("/getuidlist");
  const std::string greeting = receive(client);
  ASSERT_GT(greeting.size(), 2000u);
  // The limit covers the whole line, key and space included, so less than 1023 characters of the
  // greeting itself are logged. The newline comes on top.
  const std::string line = (client.key + " " + greeting).substr(0, 1023) + "\n";
  EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
  // The last 40 characters include the closing brackets, which occur nowhere earlier in the frame.
  // The page received them above, so it is the log that is cut and not the frame.
  EXPECT_EQ(log_text().find(greeting.substr(greeting.size() - 40)), std::string::npos)
      << "the end of the greeting is not logged";
}

TEST_F(ConsoleClients, CloseDeregistersTheClient) {
  page& client = open("/openbox");
  receive(client);
  close(client);
  // The entry is removed on the daemon's side, which needs more turns of the loop after the page's
  // close has completed.
  ASSERT_TRUE(pump_until([&] { return !has_entry(client.key); }));
  expect_logged_in_order("Websocket close [key:" + client.key + "]\n",
                         "Delete websocket_hashmap [key:" + client.key + "]\n");
}

TEST_F(ConsoleClients, PeerThatVanishesIsDeregistered) {
  page& client = open("/somewhere");
  boost::system::error_code ignored;
  // Drops the connection without a WebSocket closing handshake, as a crashed browser would. The
  // daemon has to notice the end of the stream and clean up in the same way, with the same two log
  // lines.
  client.ws.socket().close(ignored);
  ASSERT_TRUE(pump_until([&] { return !has_entry(client.key); }));
  expect_logged_in_order("Websocket close [key:" + client.key + "]\n",
                         "Delete websocket_hashmap [key:" + client.key + "]\n");
}

// After a reconnect from the same address and port the key belongs to the
// newer connection; the older one's close must not take it away.
TEST_F(ConsoleClients, CloseLeavesAnEntryTakenOverByAnotherConnection) {
  page& older = open("/somewhere");
  const unsigned short port = older.ws.socket().local_endpoint().port();
  // The same client address and port, to another listening port of ours.
  tcp::acceptor second(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A TCP connection is identified by both its ends, so the same client address and port can be in
  // use twice only if the listening port differs.
  page& newer = open_from("/somewhere", second, port);
  // Everything below depends on the two connections sharing one key.
  ASSERT_EQ(newer.key, older.key);
  const std::string insert = "Insert websocket_hashmap [key:" + older.key + "]\n";
  // The first and last match coincide, so there is a single insert line for the two connections.
  EXPECT_EQ(log_text().find(insert), log_text().rfind(insert)) << "taken over, not added";

  close(older);
  // Waits for the log line, because the registry gives no sign here: the entry is supposed to
  // stay.
  ASSERT_TRUE(pump_until([&] {
    return log_text().find("Websocket close [key:" + older.key + "]\n") != std::string::npos;
  }));
  EXPECT_EQ(log_text().find("Delete websocket_hashmap [key:" + older.key + "]\n"),
            std::string::npos);
  ASSERT_TRUE(registered(newer.key));
  // Shows that the entry leads to the newer connection, and not just that some entry with this key
  // is left.
  EXPECT_TRUE(console_pages().send_to(newer.key, "still here"));
  EXPECT_EQ(receive(newer), "still here") << "the newer page keeps the key";
}


// Changes of the identity table in a burst: each UID-manager page gets the
// new list once, pages of other routes nothing.
TEST_F(ConsoleClients, ABurstOfTableChangesSendsEachUidManagerPageTheListOnce) {
  page& first = open("/getuidlist");
  page& second = open("/getuidlist");
  page& other = open("/openbox");
  // All greetings are read before the table changes, so anything that arrives later was caused by
  // the change.
  EXPECT_EQ(receive(first), "{\"action\":\"uidlist\",\"data\":[]}");
  EXPECT_EQ(receive(second), "{\"action\":\"uidlist\",\"data\":[]}");
  EXPECT_EQ(receive(other), kIdleGreeting);

  std::string discarded;
  ASSERT_EQ(license_db_update(discarded, s_ldb_handle.get(), TeaEncrypt("SN0000000001")->c_str(),
                              TeaEncrypt("00:11")->c_str(), AesEncrypt("UIDA")->c_str()),
            0);
  // Three notices are given before any loop gets to run, so they must be merged into one sending.
  for (int i = 0; i < 3; ++i) uid_list_changed();
  // The list goes out from the daemon's main io_context.
  const auto pump_both = [&](const std::function<bool()>& condition) {
    return pump_until([&] {
      // A context that has run out of work stays stopped, and poll() would then do nothing until
      // it is restarted. poll() does not block, so the pages' loop keeps its turn.
      main_io().restart();
      main_io().poll();
      return condition();
    });
  };
  std::vector<std::string> got(2);
  page* uid_pages[] = {&first, &second};
  for (std::size_t i = 0; i < 2; ++i) {
    bool done = false;
    // Read by hand instead of through receive(), which turns only the pages' loop and would never
    // let the list go out.
    uid_pages[i]->ws.async_read([&, i](boost::system::error_code, std::string payload, bool) {
      got[i] = std::move(payload);
      done = true;
    });
    ASSERT_TRUE(pump_both([&] { return done; }));
  }
  const std::string list =
      "{\"action\":\"uidlist\",\"data\":[[\"SN0000000001\",\"00:11\",\"UIDA\"]]}";
  EXPECT_EQ(got, std::vector<std::string>({list, list}));
  // The next frame of every page answers its own request: no second list.
  for (page* client : {&first, &second, &other}) {
    // Frames arrive in order, so a second list, or any list sent to the /openbox page, would be
    // received here in place of the reply. The frame also shows that stoplinkdevice needs no data
    // member.
    send(*client, R"({"action":"stoplinkdevice"})");
    EXPECT_EQ(receive(*client), "{\"ProcessStep\":\"255\",\"Token\":\" \",\"SerialNo\":\"\"}");
  }
}

}  // namespace
}  // namespace quenlix::test
