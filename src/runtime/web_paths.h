// The directories of the working directory that HTTP clients reach.
#pragma once

#include <string_view>

// The document root: everything under it is served as it is, but for the
// upload staging directory.
inline constexpr std::string_view kDocumentRoot = "./web";
// Where "/upload" stores the files an operator sends (the certificate
// store's uploads among them).
inline constexpr std::string_view kUploadDir = "./web/file/";
// kUploadDir's name under the document root. Private keys wait there for
// the certificate update, so the static service never serves it.
inline constexpr std::string_view kUploadDirName = "file";
