/*
 * Keeps a JSON store of estimated track energies, keyed by normalised path, and reconciles it with
 * Mixed In Key levels, which take precedence over estimates. compute analyses a file and records
 * the result; overlay, comment_changes and pending compare the store with a catalogue. compute and
 * move do their load, change and save under a process mutex and then a file lock, while plain
 * readers take neither. Each entry carries a file signature and a model tag, from which fresh
 * decides whether it still holds. main reads the catalogue, then counts the comment proposals or
 * computes the pending tracks.
 */
#include "tessera/analysis/energy_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <ostream>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "base/env.hpp"
#include "base/fsutil.hpp"
#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "tessera/rekordbox/manage.hpp"
#include "tessera/analysis/mik.hpp"
#include "base/paths.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "base/rounding.hpp"
#include "base/text.hpp"

namespace tessera::energy_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStoreName = "energie-mirabel.json";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kRefusal = "énergie Mixed In Key présente : jamais remplacée";
constexpr const char* kNoModel = "modèle d'énergie absent";
constexpr int kProgressEvery = 25;
constexpr int kNiceness = 19;

// Serialises compute and move inside the process; the file lock below covers other processes.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

// An exclusive flock on "<store>.lock", held for one read-modify-write of the store.
struct StoreFileLock : base::fsutil::FileLock {
  explicit StoreFileLock(const fs::path& store) : base::fsutil::FileLock(fs::path(store.string() + kLockSuffix), 0644) {}
};

// load, save, compute_entry and move all resolve their path here, so an empty path means the
// default store throughout.
fs::path store_or_default(const fs::path& path) { return path.empty() ? STORE_FILE() : path; }

using base::jsontext::truthy;

template <class J>
const J* member(const J& map, const char* name) {
  // The result points into map and is valid only while map is alive and unchanged. A missing name
  // gives a null pointer, whereas a member holding JSON null gives a pointer to that null.
  if (!map.is_object()) return nullptr;
  auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

// The text Python's str() gives for a JSON value.
template <class J>
std::string text_form(const J& v) {
  if (v.is_string()) return v.template get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.template get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.template get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.template get<std::uint64_t>());
  if (v.is_number_float()) return base::jsontext::float_repr(v.template get<double>());
  return base::jsontext::dump(nlohmann::ordered_json(v), base::jsontext::stored_utf8());
}

// Python's int() of a JSON number (toward zero); 0 for anything falsy.
std::int64_t integer_of(const Json* v) {
  // A missing member counts as 0 like a falsy one, but a truthy value that can't be read throws,
  // unlike in real_of.
  if (!v || !truthy(*v)) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Converting NaN or an infinity to an integer is undefined, so it is refused before the cast.
    if (!std::isfinite(d)) throw std::invalid_argument("valeur d'énergie non finie");
    return static_cast<std::int64_t>(d);
  }
  // Only true gets here, because false was already returned as 0 by the truthiness test.
  if (v->is_boolean()) return 1;
  if (v->is_string()) {
    if (auto n = base::text::parse_int(v->get<std::string>())) return *n;
  }
  throw std::invalid_argument("valeur d'énergie illisible : " + text_form(*v));
}

double real_of(const Json* v) {
  if (!v || !truthy(*v)) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string t = base::text::strip(v->get<std::string>());
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole stripped text must be a number: "128.5" gives 128.5 and "128 bpm" gives 0.0.
    // strtod also accepts "inf" and "nan", which is why tempo_of filters the result.
    if (!t.empty() && end == t.c_str() + t.size()) return d;
  }
  return 0.0;
}

std::string path_of(const CatalogTrack& track) { return manage::text_of(track.path); }

// The comment of a track when it is a text.
std::optional<std::string_view> comment_of(const CatalogTrack& track) {
  // The view refers to the track's own string and must not outlive or survive a change to it.
  if (const auto* text = std::get_if<std::string>(&track.comment)) return *text;
  return std::nullopt;
}

// The store's "tracks" keyed for repeated look-ups (an ordered_json object searches linearly).
class StoreIndex {
 public:
  // The index holds pointers into store, so the store must outlive it and stay unmodified. A store
  // without a "tracks" object gives an empty index.
  explicit StoreIndex(const Json& store) {
    const Json* tracks = member(store, "tracks");
    if (!tracks || !tracks->is_object()) return;
    for (auto it = tracks->begin(); it != tracks->end(); ++it) index_[it.key()] = &it.value();
  }
  const Json* find(const std::string& k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : it->second;
  }
  bool empty() const { return index_.empty(); }

 private:
  std::unordered_map<std::string, const Json*> index_;
};

// An energy that is missing, null or zero means there is no estimate. The entry is returned as a
// copy, independent of the store it came from.
std::optional<Json> usable_entry(const Json* found) {
  if (!found || !truthy(*found) || !found->is_object()) return std::nullopt;
  const Json* energy = member(*found, "energy");
  if (!energy || !truthy(*energy)) return std::nullopt;
  return *found;
}

std::unordered_map<std::string, double> keyed(const MikEnergies* mik) {
  std::unordered_map<std::string, double> result;
  if (!mik) return result;
  // Paths that differ only in case or in Unicode composition share a key, and the last one visited
  // wins.
  for (const auto& [path, energy] : *mik) result[key(path)] = energy;
  return result;
}

std::optional<double> lookup(const std::unordered_map<std::string, double>& map, const std::string& k) {
  auto it = map.find(k);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string now_utc() {
  const std::time_t t = std::time(nullptr);
  // gmtime_r fills this local buffer instead of the shared one of gmtime, so concurrent computes
  // do not disturb each other. The time is UTC, hence the fixed offset in the format.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

std::string rb_of(const Json& track) {
  const Json* id = member(track, "id");
  // A numeric id is recorded as text, and a missing or zero one as the empty string.
  if (!id || !truthy(*id)) return "";
  return text_form(*id);
}

// A tempo that is not finite would never let the beat grid advance; it is no tempo.
double finite_or_zero(double bpm) { return std::isfinite(bpm) ? bpm : 0.0; }

double tempo_of(const Json& track) { return finite_or_zero(real_of(member(track, "bpm"))); }

// compute's work once the track is read: its file, its tempo and the "rb" to record.
Json compute_entry(const std::string& path, double bpm, const std::string& rb,
                   std::shared_ptr<const energy_mik::Model> model, const fs::path& store_path,
                   const Estimator& estimator) {
  // The estimate is made before any lock is taken, so a long analysis does not hold up other users
  // of the store.
  energy_mik::Estimate estimate;
  if (estimator) {
    estimate = estimator(path, bpm, model);
  } else {
    auto found = energy_mik::estimate_file(path, bpm, model);
    if (!found) throw energy_mik::AudioError(kNoModel);
    estimate = std::move(*found);
  }

  Json stored = Json::object();
  stored["energy"] = estimate.energy;
  stored["value"] = estimate.value;
  stored["low"] = estimate.low;
  stored["high"] = estimate.high;
  stored["rb"] = rb;
  stored["sig"] = signature(path);
  stored["model"] = model_tag(model->doc);
  stored["at"] = now_utc();

  const fs::path target = store_or_default(store_path);
  // The mutex comes first, then the file lock, in the same order as in move; taking them in
  // opposite orders could deadlock.
  std::lock_guard lock(store_mutex());
  StoreFileLock file_lock(target);
  // The store is read only once both locks are held. A copy loaded before the analysis would, when
  // saved, wipe out entries written in the meantime by another thread or process.
  Json store = load(target);
  store["tracks"][key(path)] = stored;
  save(store, target);
  return stored;
}

// The model compute uses: `model`, else the shipped one. Throws energy_mik::AudioError
// without one.
std::shared_ptr<const energy_mik::Model> model_or_shipped(std::shared_ptr<const energy_mik::Model> model) {
  // A model that is present but empty is treated like none and replaced by the shipped one.
  if (!model || model->empty()) model = energy_mik::load_model();
  if (!model || model->empty()) throw energy_mik::AudioError(kNoModel);
  return model;
}

std::string seconds_text(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.0f", seconds);
  return buffer;
}

const char* kUsage = "usage: energie [-h] [--limite LIMITE] {calculer,propositions}\n";

struct Arguments {
  std::string action;
  // 0 takes all pending tracks, a positive value the first ones, and a negative value all but that
  // many at the end.
  long long limite = 0;
};

// Returns the parsed arguments, or the exit code when parsing ends the command.
std::variant<Arguments, int> parse_arguments(const std::vector<std::string>& args, std::ostream& out,
                                             std::ostream& err) {
  // Prints the usage and the message to err and yields 2, which the callers return as the int
  // alternative of the variant.
  auto fail = [&](const std::string& message) -> int {
    err << kUsage << "energie: error: " << message << "\n";
    return 2;
  };
  Arguments parsed;
  bool have_action = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are read from left to right, so help wins over later errors but not over an
    // earlier one.
    if (a == "-h" || a == "--help") {
      out << kUsage << "\nÉnergies estimées (calcul Mira Bel) de la collection rekordbox.\n\n"
          << "positional arguments:\n  {calculer,propositions}\n\n"
          << "options:\n  -h, --help            show this help message and exit\n"
          << "  --limite LIMITE       nombre de morceaux à calculer (0 : tous)\n";
      return 0;
    }
    std::optional<std::string> value;
    if (a == "--limite") {
      if (i + 1 >= args.size()) return fail("argument --limite: expected one argument");
      // The next argument is taken as it stands, even with a leading dash, so "--limite -5" works.
      value = args[++i];
    } else if (a.rfind("--limite=", 0) == 0) {
      // Nine is the length of "--limite=".
      value = a.substr(9);
    }
    if (value) {
      const auto n = base::text::parse_int(*value);
      if (!n) return fail("argument --limite: invalid int value: '" + *value + "'");
      parsed.limite = *n;
      continue;
    }
    // A negative number is not treated as an option: "-5" passes this test and is then refused as
    // an action.
    if (a.size() > 1 && a[0] == '-' && !base::text::parse_int(a)) return fail("unrecognized arguments: " + a);
    if (have_action) return fail("unrecognized arguments: " + a);
    if (a != "calculer" && a != "propositions")
      return fail("argument action: invalid choice: '" + a + "' (choose from 'calculer', 'propositions')");
    parsed.action = a;
    have_action = true;
  }
  if (!have_action) return fail("the following arguments are required: action");
  return parsed;
}

}  // namespace

fs::path STORE_FILE() { return base::paths::app_support_dir() / kStoreName; }

// Finds a level not marked as an estimate: "Energy 7" matches and "Energy 7 est." does not. The \b
// after the digits matters, for without it "Energy 12 est." could match as "Energy 1", where no
// "est." follows.
const base::Regex& MIK_RE() {
  static const base::Regex re(R"(\benergy\s*(\d{1,2})\b(?!\s*est\.))", base::Regex::kIgnoreCase);
  return re;
}
// The counterpart of MIK_RE: it requires the "est." that the other one rules out.
const base::Regex& EST_RE() {
  static const base::Regex re(R"(\benergy\s*\d{1,2}\b\s*est\.)", base::Regex::kIgnoreCase);
  return re;
}
// Matches both kinds of mark and takes in the "est." when there is one, so that replacing the
// match leaves no stray suffix.
const base::Regex& ANY_RE() {
  static const base::Regex re(R"(\benergy\s*\d{1,2}\b(\s*est\.)?)", base::Regex::kIgnoreCase);
  return re;
}
// Matches when the whole text is one or two digits and A or B, as in " 8a "; group 1 leaves out
// the surrounding blanks.
const base::Regex& KEY_ONLY() {
  static const base::Regex re(R"(^\s*(\d{1,2}[AB])\s*$)", base::Regex::kIgnoreCase);
  return re;
}

// Makes spellings of one path comparable, so every access to the store's tracks has to go through
// it: "/Music/A.MP3/" becomes "/music/a.mp3".
std::string key(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Most paths are plain ASCII, which composition leaves as it is and folding only lowers:
  // the whole collection is keyed at every overlay.
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(path);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Composition comes before folding, so that an accented letter stored as one code point or as
  // letter plus accent gives the same key.
  return base::text::casefold(base::text::nfc(path));
}

// Size and modification time in whole seconds: 1000 bytes modified at second 50 give "1000:50". A
// file that can't be examined gives the empty string.
std::string signature(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<long long>(st.st_size)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
}

Json load(const fs::path& path) {
  // A file that is absent, unreadable, not UTF-8, malformed or without a "tracks" object ends in
  // the fresh store below. Callers can therefore rely on "tracks" being an object.
  try {
    const std::string bytes = base::fsutil::read_file(store_or_default(path));
    if (base::text::is_valid_utf8(bytes)) {
      Json parsed = base::jsontext::parse<Json>(bytes, /*allow_exceptions=*/false);
      if (!parsed.is_discarded() && parsed.is_object()) {
        auto tracks = parsed.find("tracks");
        if (tracks != parsed.end() && tracks->is_object()) return parsed;
      }
    }
  } catch (const std::exception&) {
  }
  Json fresh_store = Json::object();
  fresh_store["version"] = 1;
  fresh_store["tracks"] = Json::object();
  return fresh_store;
}

void save(const Json& data, const fs::path& path) {
  // Compact separators and unescaped accents keep the file small. No lock is taken here: whoever
  // changes a loaded store must hold the locks from load to save.
  base::jsontext::Style style;
  style.item_separator = ",";
  style.key_separator = ":";
  style.ensure_ascii = false;
  base::fsutil::write_atomically(store_or_default(path), base::jsontext::dump(data, style));
}

bool has_mik_energy(std::optional<std::string_view> comment, std::optional<double> mik_energy) {
  // A level of 0.0 counts as no level, and the comment then decides.
  if (mik_energy && *mik_energy != 0.0) return true;
  return MIK_RE().contains(comment.value_or(""));
}

bool needs_estimate(const CatalogTrack& track, std::optional<double> mik_energy) {
  // Without a path there is no file to analyse, so the track is never a candidate.
  if (path_of(track).empty()) return false;
  return !has_mik_energy(comment_of(track), mik_energy);
}

std::optional<Json> entry(std::string_view path, const Json& store) {
  const Json* tracks = member(store, "tracks");
  if (!tracks || !tracks->is_object()) return std::nullopt;
  // Each call searches the tracks and copies the entry found; loops over a whole catalogue use
  // StoreIndex instead.
  return usable_entry(member(*tracks, key(path).c_str()));
}

Json compute(const Json& track, std::shared_ptr<const energy_mik::Model> model, const fs::path& store_path,
             const Estimator& estimator) {
  // The model is settled before the path is looked at, so a missing model is reported first, as
  // AudioError.
  model = model_or_shipped(std::move(model));
  const Json* path_value = member(track, "path");
  if (!path_value || !path_value->is_string())
    throw std::invalid_argument("morceau sans chemin de fichier");
  return compute_entry(path_value->get<std::string>(), tempo_of(track), rb_of(track), model, store_path, estimator);
}

// main catches only AudioError around this call, so std::invalid_argument or a failure to save the
// store leaves main.
Json compute(const CatalogTrack& track, std::shared_ptr<const energy_mik::Model> model, const fs::path& store_path,
             const Estimator& estimator) {
  model = model_or_shipped(std::move(model));
  const auto* path = std::get_if<std::string>(&track.path);
  if (!path) throw std::invalid_argument("morceau sans chemin de fichier");
  return compute_entry(*path, finite_or_zero(track.bpm), track.id, model, store_path, estimator);
}

bool move(std::string_view old_path, std::string_view new_path, const fs::path& store_path) {
  if (old_path.empty() || new_path.empty()) return false;
  const std::string old_key = key(old_path), new_key = key(new_path);
  // A rename that changes only letter case keeps its key, so the entry is already in the right
  // place.
  if (old_key == new_key) return false;
  const fs::path target = store_or_default(store_path);
  std::error_code ec;
  // Without the store's folder there is no store, hence nothing to move (and no folder to
  // create for the lock file).
  if (!target.parent_path().empty() && !fs::is_directory(target.parent_path(), ec)) return false;

  std::lock_guard lock(store_mutex());
  StoreFileLock file_lock(target);
  // Loaded under both locks for the same reason as in compute_entry.
  Json store = load(target);
  Json& tracks = store["tracks"];
  auto it = tracks.find(old_key);
  if (it == tracks.end()) return false;
  // The entry is copied first because erase invalidates the iterator and its value.
  Json moved = *it;
  tracks.erase(it);
  // A falsy entry is not carried over, and as nothing is saved the file on disk stays unchanged.
  if (!truthy(moved)) return false;
  // The signature is read at the new path, so the file must already have been moved; otherwise it
  // is empty and fresh will not match it once the file is there.
  if (moved.is_object()) moved["sig"] = signature(std::string(new_path));
  // An entry already stored under the new path is replaced.
  tracks[new_key] = moved;
  save(store, target);
  return true;
}

std::optional<std::pair<int, int>> range_of(std::string_view path, const fs::path& store_path) {
  const Json store = load(store_path);
  // Indexing a const object needs the key to exist, which load guarantees for "tracks".
  const Json* found = member(store["tracks"], key(path).c_str());
  if (!found || !truthy(*found) || !found->is_object()) return std::nullopt;
  // A missing bound becomes 0, while an unreadable one makes integer_of throw.
  return std::make_pair(static_cast<int>(integer_of(member(*found, "low"))),
                        static_cast<int>(integer_of(member(*found, "high"))));
}

// Joins the kind and the number of training tracks: kind "krr" trained on 500 tracks gives
// "krr:500", and a document with neither member gives "mik-like:?".
std::string model_tag(const nlohmann::json& model) {
  const nlohmann::json* kind = member(model, "kind");
  const std::string kind_text = kind ? text_form(*kind) : "mik-like";
  const nlohmann::json* trained = member(model, "trained_on");
  std::string count = "?";
  if (trained && truthy(*trained) && trained->is_object()) {
    if (const nlohmann::json* tracks = member(*trained, "tracks")) count = text_form(*tracks);
  }
  return kind_text + ":" + count;
}

bool fresh(std::string_view path, const Json& store, const nlohmann::json* model) {
  const Json* tracks = member(store, "tracks");
  if (!tracks) return false;
  const Json* found = member(*tracks, key(path).c_str());
  if (!found || !truthy(*found) || !found->is_object()) return false;
  const Json* sig = member(*found, "sig");
  // The stored signature must equal the file's present one, so a change of size or modification
  // time makes the estimate stale.
  if (!sig || !sig->is_string() || sig->get<std::string>() != signature(path)) return false;
  // Without a model the signature alone decides, and estimates made by any model are accepted.
  if (!model) return true;
  const Json* tag = member(*found, "model");
  return tag && tag->is_string() && tag->get<std::string>() == model_tag(*model);
}

std::string mark(double energy) {
  // NaN and infinities are refused because the cast below would be undefined for them. The cast
  // drops the fraction, so 7.9 is written as 7; MARK must begin with "est." for EST_RE to
  // recognise the result.
  if (!std::isfinite(energy)) throw std::invalid_argument("niveau d'énergie non fini");
  return "Energy " + std::to_string(static_cast<long long>(energy)) + " " + std::string(MARK);
}

// Rewrites the comment around one new mark. For "8a - Energy 6 est." and energy 7, removing the
// old mark and stripping blanks and dashes leaves "8a", which becomes "8A - " plus the mark. Other
// text follows the mark, and an empty comment becomes the mark alone.
std::string comment_value(std::optional<std::string_view> comment, double energy) {
  const std::string_view text_in = comment.value_or("");
  if (MIK_RE().contains(text_in)) throw std::invalid_argument(kRefusal);
  const std::string rest = base::text::strip_chars(ANY_RE().replace_all(text_in, ""), U" -");
  const std::string new_mark = mark(energy);
  if (auto m = KEY_ONLY().search(rest)) return base::text::upper(m->str(1)) + " - " + new_mark;
  if (rest.empty()) return new_mark;
  return base::text::strip(new_mark + " " + rest);
}

std::vector<Json> comment_changes(const Tracks& tracks, const Json* store, const MikEnergies* mik) {
  // A null store means the default one, loaded here; `loaded` must stay alive because the index
  // points into it.
  const Json loaded = store ? Json() : load();
  const Json& the_store = store ? *store : loaded;
  const StoreIndex index(the_store);
  const auto mik_keys = keyed(mik);
  std::vector<Json> rows;
  for (const auto& [id, track] : tracks) {
    const std::string path_key = key(path_of(track));
    const auto comment = comment_of(track);
    // Skipping these tracks also means comment_value never meets a comment it would refuse.
    if (has_mik_energy(comment, lookup(mik_keys, path_key))) continue;
    const auto stored = usable_entry(index.find(path_key));
    if (!stored) continue;
    const std::string expected(comment.value_or(""));
    const std::string value = comment_value(expected, real_of(member(*stored, "energy")));
    // A comment that already carries the right mark gives no row, so applied proposals are not
    // offered again.
    if (value == expected) continue;
    const Json* low = member(*stored, "low");
    const Json* high = member(*stored, "high");
    Json row = Json::object();
    row["track"] = id;
    row["field"] = "comment";
    // The row keeps the comment it was computed from beside the new value; a comment that is not a
    // text counts as empty.
    row["expected"] = expected;
    row["value"] = value;
    row["shown"] = "≈ " + (low ? text_form(*low) : "None") + "–" + (high ? text_form(*high) : "None") + " (" +
                   std::string(SOURCE) + ")";
    rows.push_back(std::move(row));
  }
  return rows;
}

int overlay(Tracks& tracks, const Json* store, const MikEnergies* mik) {
  const Json loaded = store ? Json() : load();
  const Json& the_store = store ? *store : loaded;
  const StoreIndex index(the_store);
  const auto mik_keys = keyed(mik);
  // Counts only the tracks filled from the store, not those with a Mixed In Key level or just a
  // mark in the comment.
  int count = 0;
  for (auto it = tracks.begin(); it != tracks.end(); ++it) {
    CatalogTrack& track = *tracks.find(it->first);
    const std::string& comment = manage::text_of(track.comment);
    // The sources are tried in order of precedence: level in the comment, Mixed In Key map, stored
    // estimate, estimate mark in the comment. The first and last set only energy_source and leave
    // the energy as it was.
    if (MIK_RE().contains(comment)) {
      track.energy_source = "Mixed In Key";
      continue;
    }
    // With neither levels nor stored estimates no path can match: the keys are not made.
    const std::string path_key = mik_keys.empty() && index.empty() ? std::string() : key(path_of(track));
    if (auto m = lookup(mik_keys, path_key); m && *m != 0.0) {
      // Halves go to the even neighbour: 6.5 becomes 6 and 7.5 becomes 8.
      track.energy = base::round_half_even(*m);
      track.energy_source = "Mixed In Key";
      continue;
    }
    if (auto stored = usable_entry(index.find(path_key))) {
      track.energy = integer_of(member(*stored, "energy"));
      track.energy_low = integer_of(member(*stored, "low"));
      track.energy_high = integer_of(member(*stored, "high"));
      track.energy_source = std::string(SOURCE);
      ++count;
      continue;
    }
    if (EST_RE().contains(comment)) {
      // Without a stored entry, the comment's wording alone tells this program's estimates from
      // others.
      const bool ours = base::text::lower(comment).find("mira bel") != std::string::npos;
      track.energy_source = ours ? std::string(SOURCE) : std::string("estimée");
    }
  }
  return count;
}

std::vector<const CatalogTrack*> pending(const Tracks& tracks, const MikEnergies* mik, const Json* store,
                                  const nlohmann::json* model) {
  const Json loaded = store ? Json() : load();
  const Json& the_store = store ? *store : loaded;
  const auto mik_keys = keyed(mik);
  // The pointers refer to elements of tracks, so the result is valid only while tracks is alive
  // and unmodified.
  std::vector<const CatalogTrack*> result;
  for (const auto& [id, track] : tracks) {
    const std::string path = path_of(track);
    if (!needs_estimate(track, lookup(mik_keys, key(path)))) continue;
    // With an error code, a path that can't be examined counts as absent instead of throwing and
    // ending the scan.
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    if (fresh(path, the_store, model)) continue;
    result.push_back(&track);
  }
  return result;
}

std::vector<std::string> to_compute(const Tracks& tracks, const std::vector<nlohmann::json>* ids,
                                    const MikEnergies& mik, const Json& store) {
  std::vector<nlohmann::json> given;
  if (ids) {
    given = *ids;
  } else {
    // The null model means an up-to-date signature is enough here, whichever model made the
    // estimate.
    for (const auto* track : pending(tracks, &mik, &store, nullptr))
      given.emplace_back(track->id);
  }
  const auto mik_keys = keyed(&mik);
  std::vector<std::string> kept;
  for (const auto& id : given) {
    // Unknown ids and ids that are not strings are dropped silently. Given ids are tested neither
    // for freshness nor for the file's existence, so naming a track computes it again.
    if (!id.is_string() || !tracks.contains(id.get<std::string>())) continue;
    const auto& track = tracks.at(id.get<std::string>());
    if (needs_estimate(track, lookup(mik_keys, key(path_of(track))))) kept.push_back(id.get<std::string>());
  }
  return kept;
}

MikEnergies mik_energies(const fs::path& db, const std::optional<fs::path>& workdir) {
  MikEnergies result;
  try {
    for (const auto& [path, song] : mik::read_songs(db, workdir))
      if (song.energy != 0.0) result.insert_or_assign(path, song.energy);
  } catch (...) {
    // After a failure even the songs already read are discarded, so callers get either the full
    // map or an empty one, the same as having no levels.
    return {};
  }
  return result;
}

MikEnergies mik_energies() { return mik_energies(mik::MIK_DB(), std::nullopt); }

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const World& world) {
  // Parsing comes before any side effect, so help or a usage error touches neither the settings
  // nor the library.
  auto parsed = parse_arguments(args, out, err);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const Arguments arguments = std::get<Arguments>(parsed);
  // Each hook set in world replaces the real step, here and below.
  if (world.load_settings)
    world.load_settings();
  else
    base::env::load_settings();

  if (world.lower_priority)
    world.lower_priority(kNiceness);
  else
    (void)::nice(kNiceness);

  // Declared outside the block so that the catalogue survives the scratch folder, which is gone
  // when the block ends.
  Tracks tracks;
  {
    // The copy of the library lives only as long as the reading; removed on every way out.
    base::fsutil::ScratchDir scratch("tessera_energie_");
    const fs::path db = world.database ? world.database() : rekordbox::REKORDBOX_DB();
    tracks = world.read_catalog ? world.read_catalog(db, scratch.path() / "db")
                               : manage::read_catalog(db, scratch.path() / "db").tracks;
  }
  const MikEnergies mik = world.mik ? world.mik() : mik_energies();

  if (arguments.action == "propositions") {
    // Only the number of proposals is printed; nothing is written to the library or the store.
    out << comment_changes(tracks, nullptr, &mik).size() << " lignes à ranger" << std::endl;
    return 0;
  }

  const auto model = world.load_model ? world.load_model() : energy_mik::load_model();
  // The list points into tracks, which must therefore stay unchanged until the loop ends. Without
  // a model, only the signatures are compared.
  std::vector<const CatalogTrack*> list = pending(tracks, &mik, nullptr, model ? &model->doc : nullptr);
  // Works like a Python slice from the start: of 10 tracks, 3 keeps the first 3, -3 keeps the
  // first 7, and -12 keeps none.
  if (arguments.limite > 0) {
    if (static_cast<std::size_t>(arguments.limite) < list.size()) list.resize(static_cast<std::size_t>(arguments.limite));
  } else if (arguments.limite < 0) {
    const auto drop = static_cast<std::size_t>(-arguments.limite);
    list.resize(drop >= list.size() ? 0 : list.size() - drop);
  }
  out << list.size() << " morceaux à calculer" << std::endl;

  auto clock = [&]() {
    if (world.now) return world.now();
    // The steady clock is unaffected by changes to the system time, so the elapsed seconds can't
    // jump.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double start = clock();
  std::size_t done = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const CatalogTrack& track = *list[i];
    // A track whose analysis fails with AudioError is reported and left out of `done`, and the run
    // goes on with the next one. The exit code is still 0.
    try {
      if (world.compute)
        world.compute(track, model);
      else
        compute(track, model);
      ++done;
    } catch (const energy_mik::AudioError& e) {
      out << "! " << track.id << " " << e.what() << std::endl;
    }
    // Counts failed tracks too, so progress is shown after every 25 attempts, not every 25
    // successes.
    const std::size_t number = i + 1;
    if (number % kProgressEvery == 0)
      out << number << "/" << list.size() << " " << seconds_text(clock() - start) << " s" << std::endl;
  }
  out << "fini : " << done << "/" << list.size() << " en " << seconds_text(clock() - start) << " s" << std::endl;
  return 0;
}

}  // namespace tessera::energy_store
