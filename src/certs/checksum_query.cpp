/*
 * Builds the JSON texts that tell devices the fingerprints of the push certificates. The rows are
 * made at compile time from the certificate table: one instantiation of query_set per set, then
 * query_all for the combined answer. Both read the store anew on each request, gather the
 * fingerprints in a string through append_members and end in write_answer, which adds the action
 * and fills the output buffer.
 */
#include "certs/checksum_query.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "certs/fingerprints.h"
#include "certs/pem_sets.h"
#include "runtime/json_text.h"

namespace {

constexpr std::string_view kCombinedPath = "/api/v1/getAllPemChecksum";
constexpr std::string_view kCombinedAction = kCombinedPath.substr(kCombinedPath.rfind('/') + 1);

// The members of a set's fingerprints in its answers.
constexpr std::string_view kSingleMember = "checksum";
// Indexed by the file's position in its set, so the order must follow the table's: key file first,
// services file second.
constexpr std::string_view kPairMembers[kMaxPemFiles] = {"keychecksum", "servicechecksum"};

// Appends "<name>":"<fingerprint>".
void append_member(std::string& text, std::string_view name, const pem_file& file) {
  text += '"';
  text += name;
  text += "\":\"";
  json_escape_append(text, pem_checksum(file));
  text += '"';
}

// Appends the set's fingerprints as members of an object, `single` naming
// the fingerprint of a single-file set.
void append_members(std::string& text, const pem_set& set, std::string_view single) {
  const std::span<const pem_file> files = set.files();
  if (files.size() == 1) {
    append_member(text, single, files[0]);
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += ',';
    append_member(text, kPairMembers[i], files[i]);
  }
}

// Ends the answer with its action and writes it, cut to fit.
int write_answer(char* out, std::string& text, std::string_view action) {
  text += ",\"action\":\"";
  text += action;
  text += '"';
  rest_write(out, text);
  return 0;
}

// The set is a template argument because the parameters of a row's function do not say which set
// is asked for; each set gets a function of its own.
template <std::size_t Set>
int query_set(char* out, std::string_view) {
  const pem_set& set = pem_sets()[Set];
  std::string text = "{";
  append_members(text, set, kSingleMember);
  text += '}';
  return write_answer(out, text, set.query_action());
}

// Sets of one rank share their object and follow each other in the table's
// order.
int query_all(char* out, std::string_view) {
  int last_rank = 0;
  for (const pem_set& set : pem_sets()) last_rank = std::max(last_rank, set.combined.rank);

  std::string text = "{";
  // Rank, not table order, decides the sequence: sets 1 and 2 share the object of rank 1, then
  // come sets 3, 5, 4 and 6. Starting at 1 leaves out the sets of rank 0, and a rank that no set
  // has writes nothing.
  for (int rank = 1; rank <= last_rank; ++rank) {
    bool opened = false;
    for (const pem_set& set : pem_sets()) {
      if (set.combined.rank != rank) continue;
      if (!opened) {
        // A length of 1 is the opening brace alone, so the first object takes no comma.
        if (text.size() > 1) text += ',';
        text += '"';
        text += set.combined.object;
        text += "\":{";
        opened = true;
      } else {
        text += ',';
      }
      append_members(text, set, set.combined.member);
    }
    if (opened) text += '}';
  }
  text += '}';
  return write_answer(out, text, kCombinedAction);
}

template <std::size_t... Set>
constexpr auto make_rows(std::index_sequence<Set...>) {
  return std::array<rest_row, sizeof...(Set) + 1>{
      rest_row{pem_sets()[Set].query_path, query_set<Set>, nullptr, kRestFixed}...,
      rest_row{kCombinedPath, query_all, nullptr, kRestFixed},
  };
}

constexpr auto kRows = make_rows(std::make_index_sequence<pem_sets().size()>{});

static_assert(std::ranges::none_of(pem_sets(),
                                   [](const pem_set& set) { return set.query_path == kCombinedPath; }),
              "a certificate set's query would hide getAllPemChecksum");

}  // namespace

std::span<const rest_row> checksum_query_rows() { return kRows; }
