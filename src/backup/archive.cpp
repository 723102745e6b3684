#include "backup/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/logger.h"
#include "runtime/netlib.h"

#define NETLIB_LOG(...) logger_log(LogLevel_INFO, "netlib", __LINE__, __VA_ARGS__)

namespace {

constexpr std::size_t kGzipBlock = 16384;
constexpr std::size_t kMd5Block = 1024;
constexpr std::size_t kZipBlock = 8192;
constexpr std::size_t kEntryNameSize = 256;  // an entry's name is read cut to 255 characters
constexpr const char* kIniPath = "./quenlix.ini";

struct file_closer {
  void operator()(FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct gz_closer {
  void operator()(gzFile_s* file) const { gzclose(file); }
};
using gz_ptr = std::unique_ptr<gzFile_s, gz_closer>;

struct md_ctx_freer {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_freer>;

struct zip_discarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }  // read only: nothing to save
};
using zip_ptr = std::unique_ptr<zip_t, zip_discarder>;

struct zip_file_closer {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using zip_file_ptr = std::unique_ptr<zip_file_t, zip_file_closer>;

struct block_freer {
  void operator()(char* block) const { std::free(block); }
};
using block_ptr = std::unique_ptr<char[], block_freer>;

// A read block, or null when memory is short: callers report that as a
// result, never as an exception.
block_ptr allocate_block(std::size_t size) { return block_ptr(static_cast<char*>(std::malloc(size))); }

// ---- gzip ---------------------------------------------------------------

// Copies `length` bytes of `source` into `gz` through `block`; false when a
// read comes short or a write is refused.
bool copy_into_gzip(FILE* source, gzFile gz, char* block, long length) {
  while (length > 0) {
    const std::size_t want = length > static_cast<long>(kGzipBlock - 1) ? kGzipBlock
                                                                         : static_cast<std::size_t>(length);
    if (std::fread(block, 1, want, source) != want) return false;
    if (gzwrite(gz, block, static_cast<unsigned>(want)) != static_cast<int>(want)) return false;
    length -= static_cast<long>(want);
  }
  return true;
}

// ---- MD5 ----------------------------------------------------------------

// The MD5 of the rest of `file` as 32 hexadecimal digits, or false when the
// file cannot be read to its end.
bool md5_of(FILE* file, char* md5_text) {
  md_ctx_ptr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return false;
  unsigned char block[kMd5Block];
  std::size_t got;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
    if (EVP_DigestUpdate(context.get(), block, got) != 1) return false;
  }
  if (std::ferror(file)) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1 || digest_length != 16) return false;
  for (unsigned int i = 0; i < digest_length; ++i) std::snprintf(md5_text + 2 * i, 3, "%02x", digest[i]);
  return true;
}

// ---- zip ----------------------------------------------------------------

// A libzip error as a negative entry code.
int entry_code(int zip_error) { return kZipLibraryError - zip_error; }

int file_error_code(zip_file_t* file) { return entry_code(zip_error_code_zip(zip_file_get_error(file))); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Names that would place a file outside the target directory: absolute ones
// and those with a ".." component (either separator counts).
bool climbs_out(std::string_view name) {
  if (!name.empty() && is_separator(name.front())) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool path_exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Opens `path` for writing, created or truncated. A symbolic link in its
// place is not followed: extraction writes beneath the target only.
file_ptr open_output(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file_ptr(file);
}

zip_entry_date entry_date(time_t mtime) {
  struct tm local {};
  localtime_r(&mtime, &local);
  return {local.tm_sec, local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon, local.tm_year + 1900};
}

// What one archive's extraction carries from entry to entry.
struct extraction {
  zip_t* archive;
  const char* password;  // null for none
  std::string target;    // "" or the target directory followed by '/'
  bool overwrite;        // set at the first existing file met
};

// Copies the open entry into `output`; 0, or the code that ended it.
int copy_entry(zip_file_t* entry, FILE* output, char* block) {
  for (;;) {
    const zip_int64_t got = zip_fread(entry, block, kZipBlock);
    if (got < 0) {
      const int code = file_error_code(entry);
      std::printf("error %d with zipfile in unzReadCurrentFile\n", code);
      return code;
    }
    if (got == 0) return 0;
    if (std::fwrite(block, 1, static_cast<std::size_t>(got), output) != static_cast<std::size_t>(got)) {
      std::printf("error in writing extracted file\n");
      return kZipWriteError;
    }
  }
}

// Ends an entry that was read to its end; its result, with the line when it
// is not 0.
int close_entry(zip_file_ptr entry) {
  const int error = zip_fclose(entry.release());
  if (error == 0) return 0;
  const int code = entry_code(error);
  std::printf("error %d with zipfile in unzCloseCurrentFile\n", code);
  return code;
}

int extract_current_file(extraction& state, zip_uint64_t index) {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(state.archive, index, 0, &info) != 0 || (info.valid & ZIP_STAT_NAME) == 0) {
    const int code = entry_code(zip_error_code_zip(zip_get_error(state.archive)));
    std::printf("error %d with zipfile in unzGetCurrentFileInfo\n", code);
    return code;
  }
  // The name as a 256-byte buffer holds it; the rules below judge what is
  // actually used.
  const std::string name(info.name, strnlen(info.name, kEntryNameSize - 1));

  block_ptr block = allocate_block(kZipBlock);
  if (!block) {
    std::printf("Error allocating memory\n");
    return kZipAllocationError;
  }

  if (climbs_out(name)) {
    std::printf("error opening %s\n", name.c_str());
    return 0;
  }
  const std::size_t last_separator = name.find_last_of("/\\");
  const std::size_t base = last_separator == std::string::npos ? 0 : last_separator + 1;
  const std::string path = state.target + name;
  if (base == name.size()) {
    std::printf("creating directory: %s\n", name.c_str());
    mkdir(path.c_str(), 0775);
    return 0;
  }

  zip_file_ptr entry(zip_fopen_index_encrypted(state.archive, index, 0, state.password));
  if (!entry) {
    const int code = entry_code(zip_error_code_zip(zip_get_error(state.archive)));
    std::printf("error %d with zipfile in unzOpenCurrentFilePassword\n", code);
    return code;
  }

  if (!state.overwrite && path_exists(path)) {
    std::printf("The file %s exists. Overwrite ? [y]es, [n]o, [A]ll: A\n", name.c_str());
    state.overwrite = true;
  }

  file_ptr output = open_output(path);
  if (!output && base > 0) {
    makedir((state.target + name.substr(0, base - 1)).c_str());
    output = open_output(path);
  }
  if (!output) {
    std::printf("error opening %s\n", name.c_str());
    return close_entry(std::move(entry));
  }

  std::printf(" extracting: %s\n", name.c_str());
  int code = copy_entry(entry.get(), output.get(), block.get());
  // Data still buffered is written by the close: a close that fails lost it.
  if (std::fclose(output.release()) != 0 && code == 0) {
    std::printf("error in writing extracted file\n");
    code = kZipWriteError;
  }
  if (code != 0) return code;  // the entry's own close result is of no interest now
  if (info.valid & ZIP_STAT_MTIME) change_file_date(path.c_str(), entry_date(info.mtime));
  return close_entry(std::move(entry));
}

// The archive at `path`, or at "<path>.zip"; `opened` names the one that
// opened.
zip_ptr open_archive(const std::string& path, std::string& opened) {
  for (const std::string& candidate : {path, path + ".zip"}) {
    int error = 0;
    if (zip_t* archive = zip_open(candidate.c_str(), ZIP_RDONLY, &error)) {
      opened = candidate;
      return zip_ptr(archive);
    }
  }
  return nullptr;
}

bool is_searchable_directory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

int compress_file_to_gzip(const char* src, const char* dst) {
  static constexpr const char* kName = "compress_file_to_gzip";
  file_ptr source(std::fopen(src, "rb"));
  if (!source) {
    NETLIB_LOG("%s: can not open %s!\n", kName, src);
    return -1;
  }
  std::fseek(source.get(), 0, SEEK_END);
  const long length = std::ftell(source.get());
  std::rewind(source.get());

  block_ptr block = allocate_block(kGzipBlock);
  if (!block) {
    NETLIB_LOG("%s: no enough memory!\n", kName);
    return -1;
  }
  gz_ptr gz(gzopen(dst, "wb"));
  if (!gz) {
    NETLIB_LOG("gzopen file %s error\n", dst);
    return -1;
  }
  bool written = length >= 0 && copy_into_gzip(source.get(), gz.get(), block.get(), length);
  // The close writes the stream's tail: a gzip file is whole only once it
  // succeeded, so a full disk is a failure, not a short archive.
  if (gzclose(gz.release()) != Z_OK) written = false;
  source.reset();
  if (!written) {
    NETLIB_LOG("%s: can not write %s!\n", kName, dst);
    return -1;
  }

  file_ptr result(std::fopen(dst, "rb"));
  if (!result) {
    NETLIB_LOG("%s: can not open %s!\n", kName, dst);
    return 0;
  }
  std::fseek(result.get(), 0, SEEK_END);
  const long compressed = std::ftell(result.get());
  NETLIB_LOG("compress file %s len:%d\n", dst, static_cast<int>(compressed > INT_MAX ? INT_MAX : compressed));
  return 0;
}

int calculate_md5(const char* path, char* md5_text, char (&checksum)[34], const char* key,
                  const char* section) {
  file_ptr file(std::fopen(path, "rb"));
  // A file that cannot be read to its end (a directory, an I/O error) has no
  // fingerprint either, so it is treated as one that cannot be opened.
  if (!file || !md5_of(file.get(), md5_text)) {
    NETLIB_LOG("%s can't be opened.\n", path);
    md5_text[0] = '\0';
    if (checksum[0] == '\0') return -1;
    checksum[0] = '\0';
    write_ini_string(kIniPath, section, key, "");
    return -1;
  }
  NETLIB_LOG("%s MD5 : %s\n", path, md5_text);
  file.reset();
  if (std::strcmp(md5_text, checksum) == 0) return 0;
  std::snprintf(checksum, sizeof checksum, "%s", md5_text);
  write_ini_string(kIniPath, section, key, checksum);
  return 0;
}

int uncompress_zip_to_file(const char* password, const char* zip_path, const char* target_dir) {
  const std::string target = target_dir != nullptr ? target_dir : "";
  if (!target.empty() && !path_exists(target)) mkdir(target.c_str(), 0700);

  const std::string path = zip_path != nullptr ? zip_path : "";
  std::string opened;
  zip_ptr archive;
  if (!path.empty()) archive = open_archive(path, opened);
  if (!archive) {
    std::printf("Cannot open %s or %s.zip\n", path.c_str(), path.c_str());
    return -1;
  }
  std::printf("%s opened\n", opened.c_str());

  if (!target.empty() && !is_searchable_directory(target)) {
    std::printf("Error changing into %s, aborting\n", target.c_str());
    return -1;
  }

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) {
    std::printf("error %d with zipfile in unzGetGlobalInfo \n",
                entry_code(zip_error_code_zip(zip_get_error(archive.get()))));
    count = 0;
  }
  extraction state{archive.get(), password != nullptr && password[0] != '\0' ? password : nullptr,
                   target.empty() ? std::string() : target + "/", false};
  for (zip_int64_t index = 0; index < count; ++index) {
    const int code = extract_current_file(state, static_cast<zip_uint64_t>(index));
    if (code != 0) return code;
  }
  return 0;
}

int makedir(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  const std::size_t length = std::strlen(path);
  block_ptr buffer = allocate_block(length + 1);
  if (!buffer) {
    std::printf("Error allocating memory\n");
    return kZipAllocationError;
  }
  std::memcpy(buffer.get(), path, length + 1);
  if (buffer[length - 1] == '/') buffer[length - 1] = '\0';
  if (buffer[0] == '\0') return 1;  // "/": the root is there
  if (mkdir(buffer.get(), 0775) == 0) return 1;

  char* p = buffer.get() + 1;
  for (;;) {
    while (*p != '\0' && !is_separator(*p)) ++p;
    const char hold = *p;
    *p = '\0';
    if (mkdir(buffer.get(), 0775) == -1 && errno == ENOENT) {
      std::printf("couldn't create directory %s\n", buffer.get());
      return 0;
    }
    if (hold == '\0') break;
    *p++ = hold;
  }
  return 1;
}

void change_file_date(const char* path, const zip_entry_date& date) {
  struct tm local {};
  local.tm_sec = date.tm_sec;
  local.tm_min = date.tm_min;
  local.tm_hour = date.tm_hour;
  local.tm_mday = date.tm_mday;
  local.tm_mon = date.tm_mon;
  local.tm_year = date.tm_year > 1900 ? date.tm_year - 1900 : date.tm_year;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  struct utimbuf times {};
  times.actime = when;
  times.modtime = when;
  utime(path, &times);
}
