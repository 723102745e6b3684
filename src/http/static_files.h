// The static file service: files and directory listings from one document
// root, never anything outside it, never a script run.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/beast/http/message_generator.hpp>

namespace quenlix::http {

// Answers a GET or HEAD of `target` (path and optional query, as it came in
// the request line) from `root`: a regular file with a Content-Type from its
// extension, streamed from disk; an HTML listing for a directory; a plain 404
// for what is missing; 403 for a path that would leave `root` (a ".."
// component, encoded or not) and 400 for a malformed path.
// `version` and `keep_alive` come from the request.
boost::beast::http::message_generator serve_static(std::string_view target, unsigned version,
                                                   bool keep_alive, bool head_only,
                                                   const std::filesystem::path& root);

// The Content-Type for a file name, by its extension ("application/octet-stream"
// when unknown).
std::string_view content_type_for(std::string_view file_name);

}  // namespace quenlix::http
