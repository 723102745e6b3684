// Base64 with the standard alphabet and '=' padding, and the lenient decoder
// the devices' texts need.
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <memory>

#include "cipher/cipher.h"

namespace {

struct bio_free_all {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free_all>;

// The value of an alphabet character, kPad for '=', kInvalid for the rest.
constexpr int kPad = 64;
constexpr int kInvalid = -1;

constexpr std::array<signed char, 256> kSextets = [] {
  std::array<signed char, 256> table{};
  table.fill(kInvalid);
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<signed char>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<signed char>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<signed char>(c - '0' + 52);
  table['+'] = 62;
  table['/'] = 63;
  table['='] = kPad;
  return table;
}();

// Looked up in a table: every stored UID of a listing passes through here.
int sextet(char c) { return kSextets[static_cast<unsigned char>(c)]; }

}  // namespace

int Base64Encode(std::string_view bytes, std::string& result) {
  result.clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return -1;
  bio_ptr chain(BIO_new(BIO_f_base64()));
  BIO* sink = BIO_new(BIO_s_mem());
  if (!chain || sink == nullptr) {
    BIO_free(sink);
    return -1;
  }
  BIO_push(chain.get(), sink);  // the chain now owns the sink
  BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  if (!bytes.empty() && BIO_write(chain.get(), bytes.data(), static_cast<int>(bytes.size())) !=
                            static_cast<int>(bytes.size())) {
    return -1;
  }
  if (BIO_flush(chain.get()) != 1) return -1;
  BUF_MEM* produced = nullptr;
  BIO_get_mem_ptr(sink, &produced);
  if (produced == nullptr) return -1;
  result.assign(produced->data, produced->length);
  return 0;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += kAlphabet[(group >> 6) & 0x3F];
    text += kAlphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    text += kAlphabet[group >> 18];
    text += kAlphabet[(group >> 12) & 0x3F];
    text += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

// '=' ends the data wherever it stands in a group: in the first two places
// the group carries no whole byte, in the third one byte, in the fourth two.
std::string base64_decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const auto done = [&] {
    bytes.resize(length);
    return bytes;
  };
  for (std::size_t at = 0; text.size() - at >= 4; at += 4) {
    int v[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = sextet(text[at + j]);
      if (v[j] == kInvalid) return done();
    }
    if (v[0] == kPad || v[1] == kPad) return done();
    bytes[length++] = static_cast<char>(v[0] << 2 | v[1] >> 4);
    if (v[2] == kPad) return done();
    bytes[length++] = static_cast<char>((v[1] & 0x0F) << 4 | v[2] >> 2);
    if (v[3] == kPad) return done();
    bytes[length++] = static_cast<char>((v[2] & 0x03) << 6 | v[3]);
  }
  return done();
}

std::size_t calcDecodeLength(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t length = n * 3 / 4;
  std::size_t padding = 0;
  if (n >= 1 && text[n - 1] == '=') {
    padding = 1;
    if (n >= 2 && text[n - 2] == '=') padding = 2;
  }
  // "=" or "==" alone would announce a negative count.
  return length > padding ? length - padding : 0;
}

void convert_get_base64_text(std::string& text) {
  for (char& c : text) {
    if (c == ' ') c = '+';
  }
}

void convert_get_base64_text(char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) {
    if (*text == ' ') *text = '+';
  }
}
