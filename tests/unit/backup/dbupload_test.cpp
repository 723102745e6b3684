// "/dbupload" over a real connection: the archive is received, answered,
// then unpacked, copied, named and recorded by its thread. A request's CID
// and serial number stay with that request.
#include "backup/dbupload.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "backup_test_support.h"
#include "faulty_file_system.h"
#include "http/upload.h"
#include "runtime/config.h"
#include "runtime/netlib.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using backup_test::Contains;
using backup_test::Occurrences;
using backup_test::run_command;
using quenlix::test::faulty_file_system;
using quenlix::test::fs_op;
using quenlix::test::read_text;
using quenlix::test::write_text;

constexpr const char* kFailed = "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\n\r\n";
// A first line longer than 64 bytes, so the checksum text is one line.
const std::string kSums =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef-tail  localcms/db.sqlite\n"
    "fedcba9876543210fedcba9876543210  localcms/other\n";

class DbUpload : public backup_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    std::snprintf(g_uConfig.zip_password, sizeof g_uConfig.zip_password, "%s", "quillmop");
    handlers_.upload = upload_endpoint();
    handlers_.dbupload = dbupload_endpoint();
    handlers_.closed = [this](quenlix::http::http_session&) { ++connections_closed_; };
    fs::create_directories(dir_.path() / "web/db_backup");
    write_text(dir_.path() / "web/db_backup/db_backup.ini", "");
  }

  // Zips `sums` as localcms/MD5SUMS under `password` into archive `name` of
  // a source directory and returns its bytes.
  std::string make_archive(const std::string& name, const std::string& password,
                           const std::string& sums) {
    const fs::path src = source_.path() / password;
    fs::create_directories(src / "localcms");
    write_text(src / "localcms/MD5SUMS", sums);
    fs::remove(src / name);
    const auto made = run_command("cd '" + src.string() + "' && zip -q -P " + password + " -r " +
                                  name + " localcms");
    EXPECT_TRUE(made.ok);
    return read_text(src / name);
  }

  // Sends one multipart upload on a fresh connection and returns the reply,
  // read until the daemon closes the connection (bounded).
  std::string upload(const std::string& target, const std::string& file_name,
                     const std::string& data) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    serve(acceptor);
    asio::write(client, asio::buffer(upload_request(target, file_name, data)));
    const std::string reply = receive(io, client, std::string::npos);
    boost::system::error_code ignored;
    client.close(ignored);
    io.run_for(std::chrono::milliseconds(50));
    return reply;
  }

  static std::string upload_request(const std::string& target, const std::string& file_name,
                                    const std::string& data) {
    const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             file_name + "\"\r\nContent-Type: application/zip\r\n\r\n" + data +
                             "\r\n--XyZb--\r\n";
    return "POST " + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
           "boundary=XyZb\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Starts a session on the next connection `acceptor` takes.
  void serve(tcp::acceptor& acceptor) {
    std::make_shared<quenlix::http::http_session>(acceptor.accept(), handlers_)->run();
  }

  // Runs `io` until `done` holds; false when it does not within 10 s.
  static bool run_until(asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The next `count` bytes the daemon sends to `client`, fewer when it
  // closes first (or 10 s pass).
  static std::string receive(asio::io_context& io, tcp::socket& client, std::size_t count) {
    std::string received;
    run_until(io, [&] {
      char piece[4096];
      const ssize_t got = recv(client.native_handle(), piece,
                               std::min(sizeof piece, count - received.size()), MSG_DONTWAIT);
      if (got > 0) received.append(piece, static_cast<std::size_t>(got));
      return got == 0 || received.size() == count;
    });
    return received;
  }

  // Waits (bounded) until `count` unpack threads have ended.
  bool wait_for_threads(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Occurrences(log(), "Thread_db_backup_proc exit\n") < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::string dbmd5(const std::string& section) {
    char value[128];
    read_ini_string((dir_.path() / "web/db_backup/db_backup.ini").c_str(), section.c_str(),
                    "DBMD5", "<none>", value, sizeof value);
    return value;
  }

  std::string success(std::size_t size, const std::string& stored) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nWritten " +
           std::to_string(size) + " of POST data to a " + stored + " file\n\n";
  }

  quenlix::test::scratch_dir source_;
  int connections_closed_ = 0;  // by the sessions of handlers_
  quenlix::http::http_handlers handlers_;
};

TEST_F(DbUpload, GoodArchiveIsStoredCopiedUnpackedAndRecorded) {
  const std::string archive = make_archive("localcms_20220407.zip", "quillmop", kSums);
  ASSERT_FALSE(archive.empty());
  quenlix::test::working_dir here(dir_.path());

  const std::string reply =
      upload("/dbupload?CID=A1&SerialNo=2000122334455", "localcms_20220407.zip", archive);
  EXPECT_EQ(reply, success(archive.size(), "./web/db_backup/A1/localcms_20220407.zip"));
  ASSERT_TRUE(wait_for_threads(1)) << log();

  const fs::path a1 = dir_.path() / "web/db_backup/A1";
  EXPECT_EQ(read_text(a1 / "localcms_20220407.zip"), archive);
  EXPECT_EQ(read_text(a1 / "localcms.zip"), archive);
  EXPECT_FALSE(fs::exists(a1 / "localcms_20220407.zip.bak"));
  EXPECT_FALSE(fs::exists(a1 / "localcms.zip.bak"));
  EXPECT_EQ(read_text(a1 / "now/localcms/MD5SUMS"), kSums);
  EXPECT_EQ(dbmd5("A1"), kSums.substr(0, 64));

  const std::string text = log();
  for (const char* line :
       {"Create dir : ./web/db_backup/A1/\n",
        "MG_EV_HTTP_PART_BEGIN file name : ./web/db_backup/A1/localcms_20220407.zip.bak\n",
        "SerialNo : 2000122334455\n", "MG_EV_HTTP_PART_END\n", "Thread_db_backup_proc start\n",
        "Start auto kill backup db file...\n", "Exit auto kill backup db file...\n"}) {
    EXPECT_TRUE(Contains(text, line));
  }
}

TEST_F(DbUpload, WrongPasswordLeavesNoBakFileAndThePreviousState) {
  const std::string good = make_archive("localcms_20220407.zip", "quillmop", kSums);
  const std::string bad = make_archive("localcms_20220408.zip", "wrongpwd",
                                       std::string(70, 'z') + "\n");
  quenlix::test::working_dir here(dir_.path());
  upload("/dbupload?CID=A1&SerialNo=1", "localcms_20220407.zip", good);
  ASSERT_TRUE(wait_for_threads(1)) << log();

  const std::string reply = upload("/dbupload?CID=A1&SerialNo=1", "localcms_20220408.zip", bad);
  EXPECT_EQ(reply, success(bad.size(), "./web/db_backup/A1/localcms_20220408.zip"));
  ASSERT_TRUE(wait_for_threads(2)) << log();

  const fs::path a1 = dir_.path() / "web/db_backup/A1";
  EXPECT_FALSE(fs::exists(a1 / "localcms_20220408.zip.bak"));
  EXPECT_FALSE(fs::exists(a1 / "localcms_20220408.zip"));
  EXPECT_EQ(read_text(a1 / "localcms.zip"), good);
  EXPECT_EQ(dbmd5("A1"), kSums.substr(0, 64));
}

// A checksum file whose first 64 bytes hold line breaks writes one value, not
// lines of the catalogue of its own making.
TEST_F(DbUpload, LineBreaksInTheChecksumFileEndTheRecordedValue) {
  const std::string sums = "d41d8cd98f00b204e9800998ecf8427e  a\r\n[B7]\nDBMD5=forged\n";
  const std::string archive = make_archive("localcms_20220409.zip", "quillmop", sums);
  quenlix::test::working_dir here(dir_.path());
  upload("/dbupload?CID=A1&SerialNo=1", "localcms_20220409.zip", archive);
  ASSERT_TRUE(wait_for_threads(1)) << log();

  EXPECT_EQ(dbmd5("A1"), "d41d8cd98f00b204e9800998ecf8427e  a");
  EXPECT_EQ(dbmd5("B7"), "<none>");
  EXPECT_EQ(read_text(dir_.path() / "web/db_backup/A1/now/localcms/MD5SUMS"), sums);
}

struct refusal {
  const char* target;
  const char* file_name;
};

TEST_F(DbUpload, RefusedUploadsWriteNothing) {
  const std::string archive = make_archive("localcms_20220407.zip", "quillmop", kSums);
  quenlix::test::working_dir here(dir_.path());
  const refusal cases[] = {
      {"/dbupload?CID=..&SerialNo=1", "localcms_20220407.zip"},
      {"/dbupload?CID=a%2Fb&SerialNo=1", "localcms_20220407.zip"},
      {"/dbupload?CID=a%5Cb&SerialNo=1", "localcms_20220407.zip"},
      {"/dbupload?CID=.&SerialNo=1", "localcms_20220407.zip"},
      {"/dbupload?CID=A1&SerialNo=1", ".."},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(upload(c.target, c.file_name, archive), kFailed);
  }
  EXPECT_EQ(Occurrences(log(), "Thread_db_backup_proc start\n"), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().filename(), "db_backup.ini") << entry.path();
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "web/a"));
}

// A CID is one directory name of at most 31 characters: one that is longer,
// or holds a control character, would land in the store's root or make a
// directory name of a line break. Each is refused and writes nothing.
TEST_F(DbUpload, OverlongCidsAndCidsWithControlCharactersAreRefused) {
  const std::string archive = make_archive("localcms_20220407.zip", "quillmop", kSums);
  quenlix::test::working_dir here(dir_.path());
  for (const std::string& cid : {std::string(32, 'C'), std::string(200, 'C'), std::string("A%0A1"),
                                std::string("A%091"), std::string("A%7F"), std::string("%1B")}) {
    SCOPED_TRACE(cid);
    EXPECT_EQ(upload("/dbupload?CID=" + cid + "&SerialNo=1", "localcms_20220407.zip", archive),
              kFailed);
  }
  EXPECT_EQ(Occurrences(log(), "Thread_db_backup_proc start\n"), 0);
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.path().filename() == "db_backup.ini" ||
                entry.path().filename() == "web" || entry.path().filename() == "db_backup")
        << entry.path();
  }
  // The longest CID there is still names its directory.
  const std::string longest(31, 'C');
  EXPECT_EQ(upload("/dbupload?CID=" + longest + "&SerialNo=1", "localcms_20220407.zip", archive),
            success(archive.size(), "./web/db_backup/" + longest + "/localcms_20220407.zip"));
  ASSERT_TRUE(wait_for_threads(1)) << log();
  EXPECT_EQ(dbmd5(longest), kSums.substr(0, 64));
}

// An archive that cannot be received whole: the failure reply, and no
// unpack thread.
struct receiving_fault {
  const char* what;
  std::function<void(faulty_file_system&)> fault;
  std::vector<std::string> lines;  // logged, in this order
};

TEST_F(DbUpload, ArchiveThatCannotBeReceivedIsAnsweredWithTheFailureReply) {
  const std::string archive = make_archive("localcms_20220407.zip", "quillmop", kSums);
  ASSERT_GT(archive.size(), 100u);
  quenlix::test::working_dir here(dir_.path());
  const std::string receiving = "./web/db_backup/A1/localcms_20220407.zip.bak";
  const receiving_fault cases[] = {
      {"the CID directory cannot be made",
       [](faulty_file_system& f) { f.fail(fs_op::make_directory, "A1"); },
       {"Create dir : ./web/db_backup/A1/\n", "canno make dir : ./web/db_backup/A1/",
        "MG_EV_HTTP_PART_BEGIN file == NULL\n", "MG_EV_HTTP_PART_END file == NULL\n"}},
      {"the receiving file cannot be opened",
       [&](faulty_file_system& f) { f.fail(fs_op::open_for_write, receiving); },
       {"MG_EV_HTTP_PART_BEGIN file name : " + receiving + "\n", "SerialNo : 7\n",
        "MG_EV_HTTP_PART_BEGIN file == NULL\n", "MG_EV_HTTP_PART_END file == NULL\n"}},
      // The file is closed at the failed write.
      {"the disk fills during a write",
       [&](faulty_file_system& f) { f.fill_disk_after(100, receiving); },
       {"MG_EV_HTTP_PART_BEGIN file name : " + receiving + "\n", "MG_EV_HTTP_PART_END\n",
        "MG_EV_HTTP_PART_END file == NULL\n"}},
      // A small archive is buffered whole: a full disk shows only at its close.
      {"the disk is full at the close",
       [&](faulty_file_system& f) {
         f.fail(fs_op::close, receiving, std::errc::no_space_on_device);
       },
       {"MG_EV_HTTP_PART_BEGIN file name : " + receiving + "\n", "MG_EV_HTTP_PART_END\n",
        "SerialNo : 7\n"}},
      // "Written" promises an archive that outlives a crash the next moment:
      // one the device cannot be made to hold is no success.
      {"the archive cannot be synced to the device",
       [&](faulty_file_system& f) { f.fail(fs_op::sync, receiving); },
       {"MG_EV_HTTP_PART_BEGIN file name : " + receiving + "\n", "MG_EV_HTTP_PART_END\n",
        "SerialNo : 7\n"}},
      {"the directory of its name cannot be synced",
       [&](faulty_file_system& f) { f.fail(fs_op::sync_directory, "./web/db_backup/A1"); },
       {"MG_EV_HTTP_PART_BEGIN file name : " + receiving + "\n", "MG_EV_HTTP_PART_END\n",
        "SerialNo : 7\n"}},
  };
  for (const receiving_fault& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path() / "web/db_backup/A1");
    const std::size_t logged = log().size();
    faulty_file_system faults;
    c.fault(faults);

    EXPECT_EQ(upload("/dbupload?CID=A1&SerialNo=7", "localcms_20220407.zip", archive), kFailed);
    const std::string text = log().substr(logged);
    std::size_t at = 0;
    for (const std::string& line : c.lines) {
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << "\"" << line << "\" not in order in \"" << text << "\"";
      at += line.size();
    }
    // Nothing of an archive that was not received whole stays behind.
    EXPECT_FALSE(fs::exists(dir_.path() / receiving));
  }
  EXPECT_EQ(Occurrences(log(), "Thread_db_backup_proc start\n"), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "web/db_backup/A1/localcms_20220407.zip"));
  EXPECT_FALSE(fs::exists(dir_.path() / "web/db_backup/A1/localcms.zip"));
  EXPECT_EQ(dbmd5("A1"), "<none>");
}

// A received archive whose unpack meets a failing file system.
struct unpack_fault {
  const char* what;
  std::function<void(faulty_file_system&)> fault;
  const char* line;  // logged by the unpack thread, or nullptr
  bool stored;       // the archive got its name and "localcms.zip" is its copy; else
                     // nothing of it is there
};

TEST_F(DbUpload, UnpackThatMeetsAFailureRecordsNoChecksum) {
  const std::string archive = make_archive("localcms_20220407.zip", "quillmop", kSums);
  quenlix::test::working_dir here(dir_.path());
  const unpack_fault cases[] = {
      {"the extraction directory cannot be made",
       [](faulty_file_system& f) { f.fail(fs_op::make_directory, "A1/now"); }, nullptr, false},
      {"the checksum file cannot be opened",
       [](faulty_file_system& f) { f.fail(fs_op::open_for_read, "localcms/MD5SUMS"); },
       "Cannot open file ./web/db_backup/A1/now/localcms/MD5SUMS \n", true},
      // Part of a checksum is no checksum: nothing is recorded of it.
      {"the checksum file cannot be read",
       [](faulty_file_system& f) { f.fail(fs_op::read, "localcms/MD5SUMS"); },
       "Cannot open file ./web/db_backup/A1/now/localcms/MD5SUMS \n", true},
  };
  const fs::path a1 = dir_.path() / "web/db_backup/A1";
  int threads = 0;
  for (const unpack_fault& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(a1);
    const std::size_t logged = log().size();
    faulty_file_system faults;
    c.fault(faults);

    EXPECT_EQ(upload("/dbupload?CID=A1&SerialNo=7", "localcms_20220407.zip", archive),
              success(archive.size(), "./web/db_backup/A1/localcms_20220407.zip"));
    ASSERT_TRUE(wait_for_threads(++threads)) << log();
    const std::string text = log().substr(logged);
    if (c.line != nullptr) {
      EXPECT_TRUE(Contains(text, c.line));
    }
    EXPECT_FALSE(Contains(text, "Start auto kill backup db file...\n"));
    EXPECT_EQ(dbmd5("A1"), "<none>");
    EXPECT_FALSE(fs::exists(a1 / "localcms_20220407.zip.bak"));
    if (c.stored) {
      EXPECT_EQ(read_text(a1 / "localcms_20220407.zip"), archive);
      EXPECT_EQ(read_text(a1 / "localcms.zip"), archive);
    } else {
      EXPECT_FALSE(fs::exists(a1 / "localcms_20220407.zip"));
      EXPECT_FALSE(fs::exists(a1 / "localcms.zip"));
    }
  }
}

// A device's next request from the same address and port, after a first
// request that told its CID (B1) and serial number and went no further.
struct next_request {
  const char* what;
  bool same_connection;  // the first had an empty multipart body; else it was cut off
  const char* target;
  const char* file_name;
  const char* stored;  // where its file must be (as its reply names it, without
                       // "./"), or nullptr when it is refused
};

TEST_F(DbUpload, NextRequestFromTheSameClientKeyKeepsItsOwnCid) {
  const std::string archive = make_archive("localcms_20220409.zip", "quillmop", kSums);
  fs::create_directories(dir_.path() / "web/file");
  quenlix::test::working_dir here(dir_.path());
  const std::string first_head =
      "POST /dbupload?CID=B1&SerialNo=1 HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "multipart/form-data; boundary=XyZb\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
  const std::string first_without_body =
      "POST /dbupload?CID=B1&SerialNo=1 HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "multipart/form-data; boundary=XyZb\r\nContent-Length: 0\r\n\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";

  const next_request cases[] = {
      {"an upload for its own CID", false, "/dbupload?CID=B2&SerialNo=2", "localcms_20220409.zip",
       "web/db_backup/B2/localcms_20220409.zip"},
      {"a refused CID", false, "/dbupload?CID=..&SerialNo=2", "localcms_20220409.zip", nullptr},
      {"a file upload", false, "/upload", "a.zip", "web/file/a.zip"},
      {"a refused CID on the same connection", true, "/dbupload?CID=..&SerialNo=2",
       "localcms_20220409.zip", nullptr},
      {"a file upload on the same connection", true, "/upload", "b.zip", "web/file/b.zip"},
  };
  int unpacks = 0;
  for (const next_request& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket device(io);
    device.open(tcp::v4());
    device.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint from = device.local_endpoint();
    device.connect(acceptor.local_endpoint());
    serve(acceptor);
    const std::string next = upload_request(c.target, c.file_name, archive);
    if (c.same_connection) {
      asio::write(device, asio::buffer(first_without_body + next));
    } else {
      asio::write(device, asio::buffer(first_head));
      ASSERT_EQ(receive(io, device, go_on.size()), go_on);
      // Gone with a reset: its port is free at once for the next connection.
      const int closed_before = connections_closed_;
      device.set_option(asio::socket_base::linger(true, 0));
      device.close();
      ASSERT_TRUE(run_until(io, [&] { return connections_closed_ > closed_before; }));
      device.open(tcp::v4());
      device.set_option(asio::socket_base::reuse_address(true));
      device.bind(from);
      device.connect(acceptor.local_endpoint());
      serve(acceptor);
      asio::write(device, asio::buffer(next));
    }
    const std::string reply = receive(io, device, std::string::npos);

    if (c.stored == nullptr) {
      EXPECT_EQ(reply, kFailed);
    } else {
      EXPECT_EQ(reply, success(archive.size(), std::string("./") + c.stored));
      if (std::string_view(c.target).starts_with("/dbupload")) ++unpacks;
      ASSERT_TRUE(wait_for_threads(unpacks)) << log();
      EXPECT_EQ(read_text(dir_.path() / c.stored), archive);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "web/db_backup/B1"));
  }
  EXPECT_EQ(Occurrences(log(), "Thread_db_backup_proc start\n"), unpacks);
}

}  // namespace
