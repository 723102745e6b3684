#include "backup/archive.h"

#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/logger.h"
#include "runtime/netlib.h"

namespace {

using quenlix::file_status;
using quenlix::readable_file;
using quenlix::symlinks;
using quenlix::writable_file;

constexpr const char* kLogSource = "netlib";

constexpr std::size_t kGzipBlock = 16384;
constexpr int kGzipMemLevel = 8;  // zlib's default, which gzopen uses
constexpr std::size_t kMd5Block = 1024;
constexpr std::size_t kZipBlock = 8192;
constexpr std::size_t kEntryNameSize = 256;  // an entry's name is read cut to 255 characters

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

// A deflate stream set up as zlib's gzopen(path, "wb") sets up its own:
// default level and strategy, a plain gzip header and trailer, so that the
// bytes written are those gzwrite and gzclose would write.
class gzip_deflater {
 public:
  gzip_deflater() {
    ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16,
                          kGzipMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~gzip_deflater() {
    if (ready_) deflateEnd(&stream_);
  }
  gzip_deflater(const gzip_deflater&) = delete;
  gzip_deflater& operator=(const gzip_deflater&) = delete;

  bool ready() const { return ready_; }

  // Compresses `size` bytes of `input` (none with Z_FINISH, which ends the
  // stream) and writes what comes out to `out` through `block`. False when
  // zlib refuses or a write fails.
  bool compress(const char* input, std::size_t size, int flush, writable_file& out, char* block) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream_.avail_in = static_cast<uInt>(size);
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(block);
      stream_.avail_out = static_cast<uInt>(kGzipBlock);
      const int result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return false;
      const std::size_t produced = kGzipBlock - stream_.avail_out;
      if (produced > 0 && out.write(block, produced)) return false;
    } while (stream_.avail_out == 0);
    return stream_.avail_in == 0;
  }

 private:
  z_stream stream_{};  // zlib's own allocator
  bool ready_ = false;
};

// Compresses `length` bytes of `source` into `out` as one whole gzip stream,
// reading through `block` and writing through `output` (both kGzipBlock
// bytes); false when a read comes short or zlib or a write refuses.
bool copy_into_gzip(readable_file& source, writable_file& out, char* block, char* output,
                    std::int64_t length) {
  gzip_deflater deflater;
  if (!deflater.ready()) return false;
  while (length > 0) {
    const std::size_t want = length > static_cast<std::int64_t>(kGzipBlock - 1)
                                 ? kGzipBlock
                                 : static_cast<std::size_t>(length);
    std::size_t got = 0;
    if (source.read(block, want, got) || got != want) return false;
    if (!deflater.compress(block, want, Z_NO_FLUSH, out, output)) return false;
    length -= static_cast<std::int64_t>(want);
  }
  return deflater.compress(nullptr, 0, Z_FINISH, out, output);
}

// ---- MD5 ----------------------------------------------------------------

// The MD5 of the rest of `file` as 32 hexadecimal digits, or false when the
// file cannot be read to its end.
bool md5_of(readable_file& file, char* md5_text) {
  md_ctx_ptr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return false;
  char block[kMd5Block];
  for (;;) {
    std::size_t got = 0;
    if (file.read(block, sizeof block, got)) return false;
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), block, got) != 1) return false;
  }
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
  return quenlix::fs().status(path, symlinks::no_follow).has_value();
}

// Opens `path` for writing, created or truncated. A symbolic link in its
// place is not followed: extraction writes beneath the target only.
std::unique_ptr<writable_file> open_output(const std::string& path) {
  return quenlix::fs().open_for_write(path, symlinks::no_follow);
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
  unpack_limits limits;
  unsigned long long written = 0;    // bytes written by this extraction
  std::vector<std::string> outputs;  // every file it opened for writing

  // False when `size` more bytes would pass the limits.
  bool may_write(std::size_t size) const {
    if (limits.max_bytes != 0 && written + size > limits.max_bytes) return false;
    if (limits.free_reserve == 0) return true;
    const std::optional<std::uint64_t> free =
        quenlix::fs().free_space(target.empty() ? std::string(".") : target);
    return !free || *free >= limits.free_reserve + size;
  }
};

// Copies the open entry into `output`; 0, or the code that ended it.
int copy_entry(zip_file_t* entry, writable_file& output, char* block, extraction& state) {
  for (;;) {
    const zip_int64_t got = zip_fread(entry, block, kZipBlock);
    if (got < 0) {
      const int code = file_error_code(entry);
      std::printf("error %d with zipfile in unzReadCurrentFile\n", code);
      return code;
    }
    if (got == 0) return 0;
    if (!state.may_write(static_cast<std::size_t>(got))) {
      std::printf("error: the archive unpacks past its limits\n");
      return kZipLimitError;
    }
    state.written += static_cast<unsigned long long>(got);
    if (output.write(block, static_cast<std::size_t>(got))) {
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
    quenlix::fs().make_directory(path, 0775);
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

  std::unique_ptr<writable_file> output = open_output(path);
  if (!output && base > 0) {
    makedir((state.target + name.substr(0, base - 1)).c_str());
    output = open_output(path);
  }
  if (!output) {
    std::printf("error opening %s\n", name.c_str());
    return close_entry(std::move(entry));
  }
  state.outputs.push_back(path);

  std::printf(" extracting: %s\n", name.c_str());
  int code = copy_entry(entry.get(), *output, block.get(), state);
  // Data still buffered is written by the close: a close that fails lost it.
  if (output->close() && code == 0) {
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

}  // namespace

int compress_file_to_gzip(const char* src, const char* dst) {
  static constexpr const char* kName = "compress_file_to_gzip";
  quenlix::file_system& files = quenlix::fs();
  const std::unique_ptr<readable_file> source = files.open_for_read(src);
  if (!source) {
    LOG_FROM(kLogSource, "%s: can not open %s!\n", kName, src);
    return -1;
  }
  const std::optional<file_status> status = source->status();

  block_ptr block = allocate_block(2 * kGzipBlock);  // the read block, then the output block
  if (!block) {
    LOG_FROM(kLogSource, "%s: no enough memory!\n", kName);
    return -1;
  }
  const std::unique_ptr<writable_file> gz = files.open_for_write(dst, symlinks::follow);
  if (!gz) {
    LOG_FROM(kLogSource, "gzopen file %s error\n", dst);
    return -1;
  }
  bool written = status.has_value() &&
                 copy_into_gzip(*source, *gz, block.get(), block.get() + kGzipBlock, status->size);
  // The close writes what is still buffered: a gzip file is whole only once
  // it succeeded, so a full disk is a failure, not a short archive. The sync
  // puts it on the device before it can replace a published archive.
  if (written && gz->sync()) written = false;
  if (gz->close()) written = false;
  if (!written) {
    LOG_FROM(kLogSource, "%s: can not write %s!\n", kName, dst);
    return -1;
  }

  const std::unique_ptr<readable_file> result = files.open_for_read(dst);
  const std::optional<file_status> compressed = result ? result->status() : std::nullopt;
  if (!compressed) {
    LOG_FROM(kLogSource, "%s: can not open %s!\n", kName, dst);
    return 0;
  }
  LOG_FROM(kLogSource, "compress file %s len:%d\n", dst,
           static_cast<int>(compressed->size > INT_MAX ? INT_MAX : compressed->size));
  return 0;
}

int fingerprint_file(const char* path, char* md5_text) {
  const std::unique_ptr<readable_file> file = quenlix::fs().open_for_read(path);
  // A file that cannot be read to its end (a directory, an I/O error) has no
  // fingerprint either, so it is treated as one that cannot be opened.
  if (!file || !md5_of(*file, md5_text)) {
    LOG_FROM(kLogSource, "%s can't be opened.\n", path);
    md5_text[0] = '\0';
    return -1;
  }
  LOG_FROM(kLogSource, "%s MD5 : %s\n", path, md5_text);
  return 0;
}

int gzip_content_md5(const char* path, char* md5_text) {
  md5_text[0] = '\0';
  const std::unique_ptr<readable_file> file = quenlix::fs().open_for_read(path);
  if (!file) return -1;
  block_ptr block = allocate_block(2 * kGzipBlock);  // the read block, then the output block
  md_ctx_ptr context(EVP_MD_CTX_new());
  if (!block || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return -1;
  z_stream stream{};
  if (inflateInit2(&stream, MAX_WBITS + 16) != Z_OK) return -1;
  const std::unique_ptr<z_stream, int (*)(z_stream*)> inflating(&stream, inflateEnd);
  char* input = block.get();
  char* output = block.get() + kGzipBlock;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      std::size_t got = 0;
      if (file->read(input, kGzipBlock, got) || got == 0) return -1;  // short or unreadable
      stream.next_in = reinterpret_cast<Bytef*>(input);
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = reinterpret_cast<Bytef*>(output);
    stream.avail_out = static_cast<uInt>(kGzipBlock);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) return -1;
    const std::size_t produced = kGzipBlock - stream.avail_out;
    if (produced > 0 && EVP_DigestUpdate(context.get(), output, produced) != 1) return -1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &digest_length) != 1 || digest_length != 16) {
    return -1;
  }
  for (unsigned int i = 0; i < digest_length; ++i) {
    std::snprintf(md5_text + 2 * i, 3, "%02x", digest[i]);
  }
  return 0;
}

int calculate_md5(const char* path, char* md5_text, char (&checksum)[34], const char* key,
                  const char* section) {
  if (fingerprint_file(path, md5_text) != 0) {
    if (checksum[0] == '\0') return -1;
    checksum[0] = '\0';
    write_ini_string(kConfigFile, section, key, "");
    return -1;
  }
  if (std::strcmp(md5_text, checksum) == 0) return 0;
  std::snprintf(checksum, sizeof checksum, "%s", md5_text);
  write_ini_string(kConfigFile, section, key, checksum);
  return 0;
}

int uncompress_zip_to_file(const char* password, const char* zip_path, const char* target_dir) {
  return uncompress_zip_to_file(password, zip_path, target_dir, unpack_limits{});
}

int uncompress_zip_to_file(const char* password, const char* zip_path, const char* target_dir,
                           const unpack_limits& limits) {
  const std::string target = target_dir != nullptr ? target_dir : "";
  if (!target.empty() && !path_exists(target)) quenlix::fs().make_directory(target, 0700);

  const std::string path = zip_path != nullptr ? zip_path : "";
  std::string opened;
  zip_ptr archive;
  if (!path.empty()) archive = open_archive(path, opened);
  if (!archive) {
    std::printf("Cannot open %s or %s.zip\n", path.c_str(), path.c_str());
    return -1;
  }
  std::printf("%s opened\n", opened.c_str());

  if (!target.empty() && !quenlix::fs().can_search(target)) {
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
                   target.empty() ? std::string() : target + "/", false, limits, 0, {}};
  for (zip_int64_t index = 0; index < count; ++index) {
    const int code = extract_current_file(state, static_cast<zip_uint64_t>(index));
    if (code == kZipLimitError) {
      // Nothing of an archive that would fill the disk is kept, not even the
      // entries before the one that passed the limits.
      for (const std::string& path : state.outputs) quenlix::fs().remove(path);
    }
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
  quenlix::file_system& files = quenlix::fs();
  if (!files.make_directory(buffer.get(), 0775)) return 1;

  char* p = buffer.get() + 1;
  for (;;) {
    while (*p != '\0' && !is_separator(*p)) ++p;
    const char hold = *p;
    *p = '\0';
    if (files.make_directory(buffer.get(), 0775) == std::errc::no_such_file_or_directory) {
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
  quenlix::fs().set_times(path, mktime(&local));
}
