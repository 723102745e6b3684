// The static file service under the document root ("./web" in the daemon).
//
// A request path is percent-decoded once, split at '/', and joined to the root
// component by component; "." and empty components are dropped, and a ".."
// component or a backslash refuses the request. The file system is therefore
// only ever asked for root/<name>/<name>/..., never for an absolute path or a
// path above the root.
//
// Symbolic links below the root are followed wherever they point. The root's
// content is the operator's: nothing the daemon writes there (uploads,
// certificate archives, unpacked backups) is a link, so a link in it is one the
// operator made on purpose, as with any ordinary static file server. A request
// alone can never leave the root.
//
// Only regular files and directories are answered. Anything else (a FIFO, a
// device, a socket, also behind a link) is "not found": opening a FIFO would
// stall the main thread, and reading a device is never what a download means.
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quenlix::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServer = "quenlix";

struct extension_type {
  std::string_view extension;  // lower case, without the dot
  std::string_view type;
};

constexpr extension_type kTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},
    {"gz", "application/gzip"},  // the certificate archives under pem/
    {"zip", "application/zip"},
    {"pem", "application/x-pem-file"},
};

constexpr std::string_view kUnknownType = "application/octet-stream";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes ('+' stays '+' in a path). False for a '%' without two
// hex digits after it and for a decoded NUL, which no file name can hold.
bool percent_decode(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return false;
      int high = hex_value(raw[i + 1]);
      int low = hex_value(raw[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return false;
    out.push_back(c);
  }
  return true;
}

// Percent-encodes everything but the unreserved characters, for a link.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A request path taken apart: the names below the root, each non-empty and
// none of them "." or ".." or holding a '/'.
struct request_path {
  std::vector<std::string> components;
  bool trailing_slash = false;  // asks for a directory as such

  // The path as a URL path, re-encoded: "/", or "/a/b" (plus "/" for a directory).
  std::string url(bool directory) const {
    std::string out;
    for (const std::string& name : components) out += "/" + percent_encode(name);
    if (directory || out.empty()) out += "/";
    return out;
  }
  // The path as the operator reads it, decoded.
  std::string display() const {
    std::string out;
    for (const std::string& name : components) out += "/" + name;
    return out + "/";
  }
};

enum class path_verdict { ok, malformed, forbidden };

// Splits the decoded request path into names below the root; refuses what
// could step out of it.
path_verdict parse_path(std::string_view raw, request_path& path) {
  std::string decoded;
  if (!percent_decode(raw, decoded)) return path_verdict::malformed;
  if (decoded.find('\\') != std::string::npos) return path_verdict::forbidden;
  if (!raw.starts_with('/')) return path_verdict::malformed;  // not a path at all
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return path_verdict::forbidden;
    path.components.emplace_back(name);
  }
  path.trailing_slash = decoded.back() == '/';
  return path_verdict::ok;
}

// Gives the reply the request's version and connection handling; a HEAD
// reply keeps every header, Content-Length included, and drops the body.
template <class Body>
bhttp::message_generator finish(bhttp::response<Body>&& res, unsigned version, bool keep_alive,
                                bool head_only) {
  res.version(version);
  res.set(bhttp::field::server, kServer);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (!head_only) return bhttp::message_generator{std::move(res)};
  auto length = res.payload_size();
  bhttp::response<bhttp::empty_body> head{std::move(res.base())};
  if (length) head.content_length(*length);
  return bhttp::message_generator{std::move(head)};
}

bhttp::message_generator text_reply(bhttp::status status, std::string_view text,
                                    unsigned version, bool keep_alive, bool head_only) {
  bhttp::response<bhttp::string_body> res{status, version};
  res.set(bhttp::field::content_type, "text/plain");
  res.body() = text;
  return finish(std::move(res), version, keep_alive, head_only);
}

bhttp::message_generator not_found(unsigned version, bool keep_alive, bool head_only) {
  return text_reply(bhttp::status::not_found, "404 Not Found\n", version, keep_alive, head_only);
}

// The reply for a failed stat/open/opendir.
bhttp::message_generator errno_reply(int error, unsigned version, bool keep_alive,
                                     bool head_only) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return not_found(version, keep_alive, head_only);
    case EACCES:
    case EPERM:
      return text_reply(bhttp::status::forbidden, "403 Forbidden\n", version, keep_alive,
                        head_only);
    default:
      return text_reply(bhttp::status::internal_server_error, "500 Internal Server Error\n",
                        version, keep_alive, head_only);
  }
}

// The file's ETag. It changes with the file's size and its modification
// time to the nanosecond, so a file replaced or rewritten gets a new one.
std::string entity_tag(const file_version& file) {
  const auto mtime_ns = static_cast<unsigned long long>(file.mtime.tv_sec) * 1000000000ULL +
                        static_cast<unsigned long long>(file.mtime.tv_nsec);
  char tag[48];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", mtime_ns,
                static_cast<unsigned long long>(file.size));
  return tag;
}

// An HTTP date (IMF-fixdate), always in GMT whatever the locale.
std::string http_date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm utc {};
  gmtime_r(&when, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// An HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime);
// nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string copy(text);
  for (const char* form : kForms) {
    struct tm utc {};
    const char* end = ::strptime(copy.c_str(), form, &utc);
    if (end != nullptr && *end == '\0') return ::timegm(&utc);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether an If-None-Match list ("*", or entity tags, weak ones too) names
// `tag`; tags compare without their weakness, as the field asks.
bool none_match_names(std::string_view list, std::string_view tag) {
  if (trim(list) == "*") return true;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

// Digits only, saturating at the largest value (a range past any file).
std::optional<std::uint64_t> parse_position(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// What a Range field asks of a file of `size` bytes.
struct byte_range {
  enum { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". A
// field that is malformed, names another unit or asks for several ranges is
// ignored: the whole file is sent.
byte_range parse_range(std::string_view field, std::uint64_t size) {
  byte_range whole;
  field = trim(field);
  if (field.size() < 6 || !equal_ignoring_case(field.substr(0, 6), "bytes=")) return whole;
  const std::string_view spec = trim(field.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));

  byte_range range;
  range.kind = byte_range::part;
  if (first_text.empty()) {
    const auto suffix = parse_position(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {byte_range::unsatisfiable};
    range.length = std::min(*suffix, size);
    range.first = size - range.length;
    return range;
  }
  const auto first = parse_position(first_text);
  if (!first) return whole;
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto given = parse_position(last_text);
    if (!given || *given < *first) return whole;
    last = *given;
  }
  if (*first >= size) return {byte_range::unsatisfiable};
  range.first = *first;
  range.length = std::min(last, size - 1) - *first + 1;
  return range;
}

// Whether If-Range lets the Range apply: it names this version by its
// (strong) ETag or by its Last-Modified date exactly.
bool if_range_holds(std::string_view field, std::string_view tag, std::time_t modified) {
  field = trim(field);
  if (field.empty()) return true;
  if (field.starts_with('"')) return field == tag;
  if (field.starts_with("W/")) return false;  // a weak tag never matches here
  const auto date = parse_http_date(field);
  return date && *date == modified;
}

// The head of a file reply, as Beast writes it for `res`.
std::string head_of(bhttp::response<bhttp::empty_body>&& res) {
  bhttp::message_generator generator{std::move(res)};
  std::string head;
  beast::error_code error;
  while (!generator.is_done()) {
    auto buffers = generator.prepare(error);
    if (error) break;
    for (auto buffer : buffers) head.append(static_cast<const char*>(buffer.data()), buffer.size());
    generator.consume(beast::buffer_bytes(buffers));
  }
  return head;
}

// A regular file, whole or a range of it, or 304 when the client's copy is
// this version. The file is opened to be checked (so that an unreadable one
// is refused here), and again by the session when the reply's turn comes,
// which sends it only while it is still the version described here.
static_reply serve_file(const fs::path& file_path, unsigned version, bool keep_alive,
                        bool head_only, const file_preconditions& ask) {
  // O_NONBLOCK: should the name have become a FIFO since it was looked at,
  // the open must not wait for a writer. Regular files ignore the flag.
  int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_reply(errno, version, keep_alive, head_only);
  file_version file;
  const bool regular = version_of(fd, file);
  ::close(fd);
  if (!regular) return not_found(version, keep_alive, head_only);

  const std::string tag = entity_tag(file);
  const std::string modified = http_date(file.mtime.tv_sec);
  bool unchanged = false;
  if (!ask.if_none_match.empty()) {
    unchanged = none_match_names(ask.if_none_match, tag);
  } else if (!ask.if_modified_since.empty()) {
    const auto since = parse_http_date(trim(ask.if_modified_since));
    // A date in the future is no date the client got from here.
    unchanged = since && *since <= std::time(nullptr) && file.mtime.tv_sec <= *since;
  }
  if (unchanged) {
    bhttp::response<bhttp::empty_body> res{bhttp::status::not_modified, version};
    res.set(bhttp::field::etag, tag);
    res.set(bhttp::field::last_modified, modified);
    res.set(bhttp::field::server, kServer);
    res.keep_alive(keep_alive);
    return bhttp::message_generator{std::move(res)};
  }

  byte_range range;
  if (!ask.range.empty() && if_range_holds(ask.if_range, tag, file.mtime.tv_sec)) {
    range = parse_range(ask.range, file.size);
  }
  if (range.kind == byte_range::unsatisfiable) {
    bhttp::response<bhttp::string_body> res{bhttp::status::range_not_satisfiable, version};
    res.set(bhttp::field::content_type, "text/plain");
    res.set(bhttp::field::content_range, "bytes */" + std::to_string(file.size));
    res.body() = "416 Range Not Satisfiable\n";
    return finish(std::move(res), version, keep_alive, head_only);
  }
  if (range.kind == byte_range::whole) range.length = file.size;

  bhttp::response<bhttp::empty_body> res{
      range.kind == byte_range::part ? bhttp::status::partial_content : bhttp::status::ok, version};
  res.set(bhttp::field::content_type, content_type_for(file_path.filename().native()));
  res.set(bhttp::field::accept_ranges, "bytes");
  res.set(bhttp::field::etag, tag);
  res.set(bhttp::field::last_modified, modified);
  if (range.kind == byte_range::part) {
    res.set(bhttp::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.first + range.length - 1) + "/" +
                                             std::to_string(file.size));
  }
  res.set(bhttp::field::server, kServer);
  res.keep_alive(keep_alive);
  res.content_length(range.length);
  if (head_only || range.length == 0) return bhttp::message_generator{std::move(res)};
  return file_reply{head_of(std::move(res)), file_path.native(), file, range.first, range.length};
}

struct listing_entry {
  std::string name;
  bool directory = false;
  std::uintmax_t size = 0;  // of a file
};

// An HTML page listing the directory's files and subdirectories by name,
// each linked; what is neither (a broken link, a FIFO) is left out, since it
// could not be served anyway.
bhttp::message_generator serve_listing(const fs::path& dir_path, const request_path& path,
                                       unsigned version, bool keep_alive, bool head_only,
                                       std::string_view private_dir) {
  std::error_code error;
  fs::directory_iterator it{dir_path, error};
  if (error) return errno_reply(error.value(), version, keep_alive, head_only);

  std::vector<listing_entry> entries;
  for (; !error && it != fs::directory_iterator{}; it.increment(error)) {
    std::error_code entry_error;
    fs::file_status status = it->status(entry_error);  // follows links
    if (entry_error) continue;
    listing_entry entry{it->path().filename().native()};
    // The private directory is not even named.
    if (path.components.empty() && !private_dir.empty() && entry.name == private_dir) continue;
    if (fs::is_directory(status)) {
      entry.directory = true;
    } else if (fs::is_regular_file(status)) {
      entry.size = it->file_size(entry_error);
      if (entry_error) continue;
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  if (error) return errno_reply(error.value(), version, keep_alive, head_only);
  std::ranges::sort(entries, {}, &listing_entry::name);

  const std::string base = path.url(true);
  const std::string title = "Index of " + html_escape(path.display());
  std::string page;
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
          "</title>\n</head>\n<body>\n<h1>" + title +
          "</h1>\n<table>\n<tr><th>Name</th><th>Size</th></tr>\n";
  if (!path.components.empty()) {
    request_path parent = path;
    parent.components.pop_back();
    page += "<tr><td><a href=\"" + parent.url(true) +
            "\">Parent directory</a></td><td>-</td></tr>\n";
  }
  for (const listing_entry& entry : entries) {
    std::string href = base + percent_encode(entry.name) + (entry.directory ? "/" : "");
    std::string label = html_escape(entry.name) + (entry.directory ? "/" : "");
    std::string size = entry.directory ? "-" : std::to_string(entry.size);
    page += "<tr><td><a href=\"" + href + "\">" + label + "</a></td><td>" + size + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";

  bhttp::response<bhttp::string_body> res{bhttp::status::ok, version};
  res.set(bhttp::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(page);
  return finish(std::move(res), version, keep_alive, head_only);
}

static_reply serve(std::string_view target, unsigned version, bool keep_alive, bool head_only,
                   const fs::path& root, const static_policy& policy,
                   const file_preconditions& preconditions) {
  request_path path;
  switch (parse_path(target.substr(0, target.find('?')), path)) {
    case path_verdict::ok:
      break;
    case path_verdict::malformed:
      return text_reply(bhttp::status::bad_request, "400 Bad Request\n", version, keep_alive,
                        head_only);
    case path_verdict::forbidden:
      return text_reply(bhttp::status::forbidden, "403 Forbidden\n", version, keep_alive,
                        head_only);
  }

  // The components are decoded and free of "." and empty ones, so no
  // spelling of the private directory's name gets past this.
  if (!policy.private_dir.empty() && !path.components.empty() &&
      path.components.front() == policy.private_dir) {
    return not_found(version, keep_alive, head_only);
  }

  fs::path full = root;
  for (const std::string& name : path.components) full /= name;  // each a plain relative name

  struct stat info {};
  if (::stat(full.c_str(), &info) != 0) return errno_reply(errno, version, keep_alive, head_only);
  if (S_ISREG(info.st_mode)) {
    // "file/" names a directory, which a file is not (as the kernel says ENOTDIR).
    if (path.trailing_slash) return not_found(version, keep_alive, head_only);
    return serve_file(full, version, keep_alive, head_only, preconditions);
  }
  if (!S_ISDIR(info.st_mode)) return not_found(version, keep_alive, head_only);
  if (!policy.directory_listing) {
    return text_reply(bhttp::status::forbidden, "403 Forbidden\n", version, keep_alive,
                      head_only);
  }
  if (!path.trailing_slash) {
    bhttp::response<bhttp::string_body> res{bhttp::status::moved_permanently, version};
    res.set(bhttp::field::location, path.url(true));
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = "301 Moved Permanently\n";
    return finish(std::move(res), version, keep_alive, head_only);
  }
  return serve_listing(full, path, version, keep_alive, head_only, policy.private_dir);
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  std::string_view base = file_name.substr(file_name.rfind('/') + 1);  // npos + 1 == 0
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kUnknownType;  // none, or a dot file
  std::string_view extension = base.substr(dot + 1);
  for (const extension_type& known : kTypes)
    if (equal_ignoring_case(extension, known.extension)) return known.type;
  return kUnknownType;
}

static_reply serve_static(std::string_view target, unsigned version, bool keep_alive,
                          bool head_only, const fs::path& root, const static_policy& policy,
                          const file_preconditions& preconditions) {
  try {
    return serve(target, version, keep_alive, head_only, root, policy, preconditions);
  } catch (const std::exception&) {
    // Out of memory or a file-system error thrown by a library: the client
    // gets a reply and the daemon goes on.
    return text_reply(bhttp::status::internal_server_error, "500 Internal Server Error\n",
                      version, keep_alive, head_only);
  }
}

}  // namespace quenlix::http
