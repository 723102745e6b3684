// The static file service: files and directory listings from one document
// root, never anything outside it, never a script run.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/beast/http/message_generator.hpp>

namespace quenlix::http {

// What the static service keeps to itself.
struct static_policy {
  // Answer a directory with its listing; without it a directory gets 403
  // (devices fetch their files by exact path).
  bool directory_listing = false;
  // A directory at the top of `root` that is never served, nor anything in
  // it (404 as if missing): "file", where uploaded private keys wait for
  // the certificate update. Empty for none.
  std::string_view private_dir;
};

// Answers a GET or HEAD of `target` (path and optional query, as it came in
// the request line) from `root`: a regular file with a Content-Type from its
// extension, streamed from disk; an HTML listing for a directory when
// `policy` allows it, 403 otherwise; a plain 404 for what is missing and for
// the policy's private directory; 403 for a path that would leave `root` (a
// ".." component, encoded or not) and 400 for a malformed path.
// `version` and `keep_alive` come from the request.
boost::beast::http::message_generator serve_static(std::string_view target, unsigned version,
                                                   bool keep_alive, bool head_only,
                                                   const std::filesystem::path& root,
                                                   const static_policy& policy);

// The Content-Type for a file name, by its extension ("application/octet-stream"
// when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace quenlix::http
