// The static file service: files and directory listings from one document
// root, never anything outside it, never a script run.
#pragma once

#include <filesystem>
#include <string_view>
#include <variant>

#include <boost/beast/http/message_generator.hpp>

#include "http/file_reply.h"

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

// A static reply: one Beast builds, or the head of a file's bytes that the
// session has the kernel send.
using static_reply = std::variant<boost::beast::http::message_generator, file_reply>;

// The request's header fields that make a file reply conditional or partial
// (empty when absent).
struct file_preconditions {
  std::string_view if_none_match{};
  std::string_view if_modified_since{};
  std::string_view range{};
  std::string_view if_range{};
};

// Answers a GET or HEAD of `target` (path and optional query, as it came in
// the request line) from `root`: a regular file with a Content-Type from its
// extension, its ETag and Last-Modified, sent from disk; an HTML listing for a
// directory when `policy` allows it, 403 otherwise; a plain 404 for what is
// missing and for the policy's private directory; 403 for a path that would
// leave `root` (a ".." component, encoded or not) and 400 for a malformed
// path. For a file, a matching If-None-Match (or, without one, an
// If-Modified-Since not older than the file) answers 304; a single byte range
// answers 206 with that range (unless an If-Range names another version), one
// that starts past the end 416; any other Range is ignored. A HEAD is
// answered as the GET would be, without the body. `version` and `keep_alive`
// come from the request.
static_reply serve_static(std::string_view target, unsigned version, bool keep_alive,
                          bool head_only, const std::filesystem::path& root,
                          const static_policy& policy,
                          const file_preconditions& preconditions = {});

// The Content-Type for a file name, by its extension ("application/octet-stream"
// when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace quenlix::http
