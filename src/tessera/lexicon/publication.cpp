// Publishing a studio set as a Lexicon playlist: the fingerprint, the lock file, the check
// of the tracks against the running Lexicon and the receipt's stage machine with its
// read-back.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "tessera/lexicon/local_api.hpp"

namespace tessera::lexicon::live {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The stage says which call to Lexicon may already have happened. "creating" and "adding" are
// written before their call, so finding one later means its outcome is unknown; "created" means
// the playlist's id is known and no add is pending.
constexpr const char* kCreating = "creating";
constexpr const char* kCreated = "created";
constexpr const char* kAdding = "adding";
// Lexicon's type of an ordinary playlist, sent and read back as text.
constexpr const char* kPlaylistType = "2";

// A JSON integer, booleans and reals excluded, that fits in 64 signed bits.
template <class Json>
std::optional<std::int64_t> whole_of(const Json& v) {
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // one above the signed maximum would come out as a wrong number.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}

std::filesystem::path receipts_of(const World& world) { return world.receipts ? world.receipts() : RECEIPTS(); }

base::fsutil::FileOps& ops_of(const World& world) {
  return world.file_ops ? *world.file_ops : base::fsutil::real_ops();
}

// application/x-www-form-urlencoded as Lexicon reads a query: blanks as "+", every byte
// outside the unreserved set percent-encoded.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: "[" is 0x5B and becomes "%5B", "," is 0x2C and
      // becomes "%2C".
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// For the numbers 12 and 7 the result is
// "/search/tracks?filter%5Bid%5D=12%2C7&fields=id&fields=location&limit=2". The limit equals the
// group's size, so callers pass distinct numbers and expect one track for each.
std::string search_endpoint(const std::vector<std::int64_t>& group) {
  std::string numbers;
  for (const auto n : group) {
    if (!numbers.empty()) numbers += ',';
    numbers += std::to_string(n);
  }
  return "/search/tracks?" + form_encode("filter[id]") + "=" + form_encode(numbers) + "&fields=id&fields=location" +
         "&limit=" + std::to_string(group.size());
}

// The lock of one fingerprint, released by closing the file on every way out.
class PublicationLock {
 public:
  explicit PublicationLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "verrou de publication");
    // flock belongs to the open file description, so two threads of one process that each open the
    // file exclude each other just as two processes do. LOCK_NB makes the second one fail at once
    // instead of waiting.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      // The error is copied before close can overwrite errno. The close is done by hand because
      // the destructor does not run when a constructor throws.
      const int error = errno;
      ::close(fd_);
      if (error == EWOULDBLOCK) throw Problem(std::string(kBusy), 409);
      throw std::system_error(error, std::generic_category(), "verrou de publication");
    }
  }
  ~PublicationLock() { ::close(fd_); }
  PublicationLock(const PublicationLock&) = delete;
  PublicationLock& operator=(const PublicationLock&) = delete;

 private:
  int fd_;
};

// The receipt's state when it is one of the three forms this system writes; anything
// else is refused rather than guessed at (nothing is then sent to Lexicon).
ordered_json read_receipt(const std::filesystem::path& receipt, const std::string& text) {
  const auto state = base::jsontext::parse_object<ordered_json>(text);
  if (!state) throw std::invalid_argument("reçu illisible : " + receipt.filename().string());
  const auto stage = state->find("stage");
  const auto id = state->find("id");
  const bool staged = stage != state->end() && stage->is_string();
  // The size test refuses a "creating" receipt that carries anything more, such as an id. The
  // other two stages need exactly a stage and a positive whole id, which publish_from_receipt then
  // reads without checking again.
  if (staged && *stage == kCreating && state->size() == 1) return *state;
  if (staged && (*stage == kCreated || *stage == kAdding) && state->size() == 2 && id != state->end()) {
    const auto n = whole_of(*id);
    if (n && *n > 0) return *state;
  }
  throw std::invalid_argument("reçu de forme inconnue : " + receipt.filename().string());
}

ordered_json stage(const char* name, std::int64_t id) { return ordered_json{{"stage", name}, {"id", id}}; }

// Order and repeats count: a playlist read as 5, 3 does not match 3, 5, and an entry that is not a
// whole number fails the comparison.
bool same_tracks(const json& read, const std::vector<std::int64_t>& numbers) {
  if (!read.is_array() || read.size() != numbers.size()) return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto n = whole_of(read[i]);
    if (!n || *n != numbers[i]) return false;
  }
  return true;
}

}  // namespace

// Any change of port, request id, name or track order gives another key, hence another receipt and
// another playlist. Only an identical request resumes an earlier one, so the JSON layout must stay
// stable or existing receipts are no longer found.
std::string fingerprint(std::int64_t port, const std::string& request_id, const std::string& name,
                        const std::vector<std::string>& ids) {
  const ordered_json key = ordered_json::array({port, request_id, name, ids});
  const std::string text = base::jsontext::dump(key, base::jsontext::stored_ascii());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits per byte keep leading zeros, so 0x0a gives "0a" and the 32 bytes give 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

void verify_tracks(const World& world, const std::vector<TrackRef>& refs, const Pairing& pairing) {
  std::vector<std::int64_t> distinct;
  std::unordered_map<std::int64_t, std::string> expected;
  for (const auto& ref : refs) {
    const auto* number = std::get_if<std::int64_t>(&ref.lexicon_id);
    if (number == nullptr) throw Problem(std::string(kWrongLibrary), 409);
    // A number that appears twice is searched once, and the path of its first reference is the one
    // kept.
    if (expected.emplace(*number, path_key(ref.path)).second) distinct.push_back(*number);
  }
  // With 250 distinct numbers the groups are 0 to 99, 100 to 199 and 200 to 249; the min stops the
  // last one at the end of the list.
  for (std::size_t first = 0; first < distinct.size(); first += kSearchGroup) {
    const std::vector<std::int64_t> group(
        distinct.begin() + static_cast<std::ptrdiff_t>(first),
        distinct.begin() + static_cast<std::ptrdiff_t>(std::min(first + kSearchGroup, distinct.size())));
    const auto answer = call(world, pairing.port, "GET", search_endpoint(group), pairing.token);
    const auto tracks = answer.find("tracks");
    if (tracks == answer.end() || !tracks->is_array()) throw Problem(std::string(kNoTrackList), 502);
    std::unordered_map<std::int64_t, std::string> actual;
    for (const auto& t : *tracks) {
      // A malformed entry is skipped rather than reported; if its number was asked for, it is then
      // absent from the map and the check below refuses the set.
      if (!t.is_object()) continue;
      const auto id = t.find("id");
      const auto location = t.find("location");
      if (id == t.end() || location == t.end() || !location->is_string()) continue;
      const auto n = whole_of(*id);
      if (!n) continue;
      actual[*n] = path_key(location->get_ref<const std::string&>());
    }
    for (const auto n : group) {
      const auto& want = expected.at(n);
      const auto got = actual.find(n);
      // An empty wanted key is refused by itself, otherwise it would equal the empty key of an
      // unusable location.
      if (want.empty() || got == actual.end() || got->second != want) throw Problem(std::string(kWrongLibrary), 409);
    }
  }
}

json read_playlist(const World& world, std::int64_t id, const std::string& name, const Pairing& pairing) {
  const auto answer = call(world, pairing.port, "GET", "/playlist?id=" + std::to_string(id), pairing.token);
  const auto playlist = answer.find("playlist");
  if (playlist == answer.end() || !playlist->is_object()) throw Problem(std::string(kPlaylistMoved), 409);
  const auto got_id = playlist->find("id");
  const auto got_name = playlist->find("name");
  const auto type = playlist->find("type");
  // whole_of gives no value for a missing or non-integer number, and an empty optional never
  // equals the id.
  const bool same_id = got_id != playlist->end() && whole_of(*got_id) == id;
  const bool same_name = got_name != playlist->end() && got_name->is_string() && *got_name == name;
  // The type is accepted as the text "2" or as the integer 2.
  const bool ordinary = type != playlist->end() &&
                        ((type->is_string() && *type == kPlaylistType) || (whole_of(*type) && *whole_of(*type) == 2));
  if (!same_id || !same_name || !ordinary) throw Problem(std::string(kPlaylistMoved), 409);
  const auto track_ids = playlist->find("trackIds");
  if (track_ids == playlist->end() || !track_ids->is_array()) throw Problem(std::string(kNoContent), 502);
  return *track_ids;
}

void save_receipt(const World& world, const std::filesystem::path& receipt, const ordered_json& state) {
  base::fsutil::AtomicOptions options;
  // publish creates the folder before taking the lock, so a missing folder at this point is an
  // error and not something to recreate.
  options.create_parents = false;
  base::fsutil::write_atomically(receipt, base::jsontext::dump(state, base::jsontext::stored_ascii()), options,
                                    ops_of(world));
}

ordered_json create_playlist(const World& world, const std::filesystem::path& receipt, const std::string& name,
                             const Pairing& pairing) {
  ordered_json state{{"stage", kCreating}};
  // The receipt must be on disk before the POST. If the process stops between the two steps, the
  // next attempt finds "creating" without an id and refuses, instead of creating a second
  // playlist.
  save_receipt(world, receipt, state);
  json created;
  try {
    const ordered_json body{{"type", kPlaylistType}, {"name", name}};
    created = call(world, pairing.port, "POST", "/playlist", pairing.token, &body);
  } catch (const Problem& p) {
    // Lexicon certainly made nothing: the same request may start over.
    if (p.rejected) std::filesystem::remove(receipt);
    throw;
  }
  const auto id = created.find("id");
  const auto n = id == created.end() ? std::nullopt : whole_of(*id);
  // Without a positive id the receipt stays at "creating", and the caller turns the missing id
  // into kUnconfirmed. The same happens on a later attempt if saving "created" fails.
  if (n && *n > 0) {
    state = stage(kCreated, *n);
    save_receipt(world, receipt, state);
  }
  return state;
}

Published publish_from_receipt(const World& world, const std::filesystem::path& receipt, const std::string& name,
                               const std::vector<std::int64_t>& numbers, const Pairing& pairing) {
  const auto text = base::fsutil::read_optional(receipt);
  ordered_json state = text ? read_receipt(receipt, *text) : create_playlist(world, receipt, name, pairing);
  const auto id = state.find("id");
  if (id == state.end()) throw Problem(std::string(kUnconfirmed), 409);
  // The optional holds a value here: read_receipt and create_playlist both let through only a
  // positive whole id.
  const std::int64_t playlist = *whole_of(*id);

  auto read = read_playlist(world, playlist, name, pairing);
  // Tracks are sent only for a playlist known to be created and still empty. At "adding", or when
  // it already holds tracks, nothing is sent and the content is only compared, so a resumed
  // request cannot add the tracks twice.
  if (state["stage"] == kCreated && read.empty()) {
    // "adding" is saved before the PATCH: after a time-out Lexicon may have added the tracks, and
    // the receipt left at this stage keeps the next attempt from sending them again.
    save_receipt(world, receipt, stage(kAdding, playlist));
    try {
      const ordered_json body{{"id", playlist}, {"trackIds", numbers}};
      call(world, pairing.port, "PATCH", "/playlist-tracks", pairing.token, &body);
    } catch (const Problem& p) {
      // Lexicon added nothing: the next attempt may add again.
      if (p.rejected) save_receipt(world, receipt, stage(kCreated, playlist));
      throw;
    }
    // A PATCH returns an empty object whatever Lexicon answered, so the content has to be read
    // back.
    read = read_playlist(world, playlist, name, pairing);
  }
  // This also ends a resumed request: if an earlier attempt did add the tracks although its answer
  // was lost, the lists match and the publication succeeds.
  if (!same_tracks(read, numbers)) {
    throw Problem("Vérifie la playlist « " + name + " » dans Lexicon. Son contenu ne correspond pas au set.", 409);
  }
  return Published{playlist, name, numbers.size()};
}

std::vector<TrackRef> set_refs(const World& world, const std::vector<std::string>& ids) {
  try {
    // track_refs has no default, and calling it empty throws std::bad_function_call, which is not
    // translated here.
    return world.track_refs(ids);
  } catch (const LexiconUnavailable& e) {
    throw Problem(e.what(), 409);
  } catch (const LexiconSelection& e) {
    throw Problem(e.what(), 409);
  }
}

// Repeats are kept, unlike in verify_tracks, because this list is the exact content sent and later
// compared.
std::vector<std::int64_t> lexicon_numbers(const std::vector<TrackRef>& refs) {
  std::vector<std::int64_t> numbers;
  numbers.reserve(refs.size());
  for (const auto& ref : refs) {
    const auto* n = std::get_if<std::int64_t>(&ref.lexicon_id);
    if (n == nullptr) throw Problem(std::string(kWrongLibrary), 409);
    numbers.push_back(*n);
  }
  return numbers;
}

Published publish(const World& world, const PublicationRequest& asked) {
  // The pairing, the references and the numbers are checked before the folder is touched, so a
  // request refused here leaves no receipt or lock file.
  const auto pairing = stored_pairing(world);
  const auto refs = set_refs(world, asked.ids);
  const auto numbers = lexicon_numbers(refs);
  const auto fp = fingerprint(pairing.port, asked.request_id, asked.name, asked.ids);

  try {
    const auto folder = receipts_of(world);
    std::filesystem::create_directories(folder);
    const auto receipt = folder / fp;
    // The lock is taken before the receipt is read and held until the publication returns or
    // throws, so two identical requests cannot both see no receipt. The lock file is left in
    // place: deleting it would let one request hold the old file while another locks a new one.
    const PublicationLock lock(folder / (fp + ".lock"));
    // A receipt this system did not write stops everything before Lexicon is asked
    // anything: its state cannot be trusted to resume from.
    if (const auto text = base::fsutil::read_optional(receipt)) read_receipt(receipt, *text);
    // The tracks are checked again on a resumed request, since another library may have been
    // opened in Lexicon since then.
    verify_tracks(world, refs, pairing);
    return publish_from_receipt(world, receipt, asked.name, numbers, pairing);
  } catch (const Problem&) {
    throw;
  } catch (const std::system_error& e) {
    // std::filesystem errors derive from std::system_error, so folder creation and receipt removal
    // failures are logged here too.
    base::logging::get("lexicon")->error("journal de publication {} : {}", fp, e.what());
  } catch (const json::exception& e) {
    base::logging::get("lexicon")->error("journal de publication {} : {}", fp, e.what());
  } catch (const std::invalid_argument& e) {
    base::logging::get("lexicon")->error("journal de publication {} : {}", fp, e.what());
  }
  // Reached only after one of the three logged failures. The receipt keeps its last saved stage,
  // from which the same request resumes.
  throw Problem(std::string(kJournal), 503);
}

}  // namespace tessera::lexicon::live
