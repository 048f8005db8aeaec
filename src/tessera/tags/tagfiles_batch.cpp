// Batch rename and retag of the cleaner's accepted corrections, with the undo journal that
// takes the newest batch back. One journal is shared by every run: each run holds the
// journal's lock (an in-process mutex and a file lock on a sibling) from its first read to
// its last write, so no run can replace or drop another run's batch.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/cleaner/cleaner.hpp"
#include "base/copy_save.hpp"
#include "base/fsutil.hpp"
#include "base/jsontext.hpp"
#include "base/logging.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "tessera/tags/tagfiles_internal.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace tessera::tagfiles {

namespace {

constexpr std::string_view kOutsideScope = "Fichier hors de la sélection analysée.";
constexpr std::string_view kMissing = "Fichier introuvable.";
constexpr std::string_view kNoName = "Le titre est vide ou ne donne aucun nom de fichier utilisable.";

std::shared_ptr<spdlog::logger> logger() { return base::logging::get("tessera.tagfiles"); }

// The path's components, without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& p) {
  // Iterating "/music/rock/" yields "/", "music", "rock" and an empty last part; dropping that
  // part makes it compare equal to "/music/rock".
  std::vector<std::string> out;
  for (const auto& part : p) out.push_back(part.string());
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Normalising first means "/music/a/../b/" is shown as "b"; an empty path gives the empty text
// instead of reading the back of an empty vector.
std::string last_component(const fs::path& p) {
  std::vector<std::string> parts = components(p.lexically_normal());
  return parts.empty() ? "" : parts.back();
}

// A page value in its text form; absent and empty values are the empty text.
std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "";
  // Zero counts as empty, like false and 0.0, so 0 gives "" while 2004 gives "2004". Arrays and
  // objects fall through to their JSON text on the last line.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump() == "0" ? "" : v.dump();
  if (v.is_number_float()) return v.get<double>() == 0.0 ? "" : base::jsontext::float_repr(v.get<double>());
  return v.dump();
}

// Tells a real name clash from a rename onto the same file. Where the file system ignores case,
// "a.MP3" and "a.mp3" are two texts for one file, so equivalence decides and the rename may go
// ahead. If the comparison itself fails, the result is true and the caller refuses to touch the
// target.
bool is_other_file(const fs::path& target, const fs::path& path) {
  if (target.string() == path.string()) return false;
  std::error_code ec;
  if (!fs::exists(target, ec)) return false;
  return !fs::equivalent(target, path, ec);
}

ResultRow skipped(const std::string& path, std::string_view message) {
  return {path, path, "skipped", std::string(message)};
}

// ---- journal ----

std::string unreadable_message(const fs::path& journal) {
  return "Journal d'annulation illisible (" + journal.filename().string() + ") : rien n'a été modifié.";
}

// Returns the batches oldest first. An absent journal is an empty one, but a failed existence test
// falls through to the read, so an inaccessible journal is not mistaken for an empty one. Text
// that is not UTF-8, not JSON or not an array throws JournalUnreadable, which stops callers from
// overwriting it. Elements that are not non-empty arrays are left out, and so disappear at the
// next write.
std::vector<ojson> read_journal(const fs::path& journal) {
  std::error_code ec;
  if (!fs::exists(journal, ec) && !ec) return {};
  ojson parsed;
  try {
    std::string content = base::fsutil::read_file(journal);
    if (!base::text::is_valid_utf8(content)) throw std::runtime_error("invalid UTF-8");
    parsed = base::jsontext::parse<ojson>(content);
  } catch (const std::exception&) {
    throw JournalUnreadable(unreadable_message(journal));
  }
  if (!parsed.is_array()) throw JournalUnreadable(unreadable_message(journal));
  std::vector<ojson> batches;
  for (auto& element : parsed)
    if (element.is_array() && !element.empty()) batches.push_back(std::move(element));
  return batches;
}

void write_journal(const fs::path& journal, const std::vector<ojson>& batches) {
  // No batches means no file: the journal is deleted rather than stored as an empty array.
  // Removing a file that is already absent sets no error, so only a real failure throws.
  if (batches.empty()) {
    std::error_code ec;
    fs::remove(journal, ec);
    if (ec) throw std::system_error(ec, "suppression de " + journal.string());
    return;
  }
  // A bare file name has no parent, and there is then no directory to create.
  if (journal.has_parent_path()) fs::create_directories(journal.parent_path());
  ojson all = ojson::array();
  for (const auto& b : batches) all.push_back(b);
  base::fsutil::write_atomically(journal, base::jsontext::dump(all, base::jsontext::stored_utf8()), {}, detail::file_ops());
}

// The lock of one journal: a mutex per journal within the process, and an exclusive file
// lock on "<journal>.lock" against other processes.
class JournalLock {
 public:
  explicit JournalLock(const fs::path& journal)
      : guard_(mutex_for(journal)), file_(fs::path(journal.string() + ".lock")) {}

 private:
  // Hands out one mutex per resolved path, so two spellings of the same journal share it. The
  // table's own mutex is held only for the lookup; entries are never erased, which keeps the
  // returned reference valid for the life of the process.
  static std::mutex& mutex_for(const fs::path& journal) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard<std::mutex> hold(table_mutex);
    auto& slot = table[base::fsutil::real_path(journal).string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

  // Member order matters: the mutex is taken before the file lock and released after it, so
  // threads of this process queue on the mutex and only one at a time reaches the file lock.
  std::unique_lock<std::mutex> guard_;
  base::fsutil::FileLock file_;
};

// Keeps one run's batch on disk: after every call the journal holds the earlier batches and
// this run's batch as it now stands. The in-memory batch changes only once the journal
// write succeeded, so a failed write never makes a later one drop someone else's batch.
class Recorder {
 public:
  explicit Recorder(fs::path journal, std::exception_ptr unusable = nullptr)
      : journal_(std::move(journal)), unusable_(std::move(unusable)) {}

  // With an entry, appends it to this run's batch; with nullopt, withdraws the last one. The
  // journal is reread on each call, the batch as last written is taken out, and the new state goes
  // back at the end. After two records and one withdrawal the run's batch holds one entry; a
  // withdrawal that empties it leaves just the earlier batches.
  void record(const std::optional<ojson>& entry) {
    // A journal that could not be locked is never written: each item then fails with why.
    if (unusable_) std::rethrow_exception(unusable_);
    std::vector<ojson> batches = read_journal(journal_);
    if (!batch_.empty()) {
      ojson mine = ojson(batch_);
      // Searched from the end because this run's batch was the last one pushed, so an identical
      // older batch is left alone.
      for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
        if (*it == mine) {
          // A reverse iterator's base() points one element further on, so stepping once before
          // converting gives the forward iterator of the matched batch itself.
          batches.erase(std::next(it).base());
          break;
        }
      }
    }
    std::vector<ojson> next = batch_;
    if (entry)
      next.push_back(*entry);
    else if (!next.empty())
      next.pop_back();
    if (!next.empty()) batches.push_back(ojson(next));
    write_journal(journal_, batches);
    // Must stay after the write: if that throws, batch_ still equals what the journal holds, and
    // the next call can find it there.
    batch_ = std::move(next);
  }

 private:
  fs::path journal_;
  std::exception_ptr unusable_;
  std::vector<ojson> batch_;
};

ojson fields_json(const Fields& fields) {
  ojson out = ojson::object();
  for (const auto& [k, v] : fields) out[k] = v;
  return out;
}

// Handles one item from checks to tags and reports the result as a row. The checks return
// "skipped" before the journal or the file is touched. After them the order is: read the old
// fields, journal them, rename, write the tags. The handled failures become an "error" row, so the
// next items still run.
ResultRow apply_one(const Scope& scope, const ChangeItem& item, Recorder& recorder) {
  const std::string& raw = item.path;
  fs::path path = base::fsutil::real_path(fs::path(raw));
  std::string artist = base::text::strip(item.artist);
  std::string title = base::text::strip(item.title);

  std::string ext = base::text::lower(suffix_of(path.filename().string()));
  // Tested on the resolved path, so a link inside the folder that leads outside is refused. It
  // comes before the existence test, so a path outside the scope gets the same message whether or
  // not the file exists.
  if (!in_scope(path, scope) || !is_audio_path(path)) return skipped(raw, kOutsideScope);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return skipped(raw, kMissing);
  std::string new_name = cleaner::file_name_for(artist, title, ext);
  if (title.empty() || new_name.empty()) return skipped(raw, kNoName);
  fs::path folder = item.folder.empty() ? path.parent_path() : fs::path(item.folder);
  fs::path target = folder / new_name;
  if (is_other_file(target, path))
    return skipped(raw, "Un fichier nommé « " + target.filename().string() + " » existe déjà dans " +
                            last_component(folder) + ".");

  Fields wanted;
  wanted.insert_or_assign("artist", artist);
  wanted.insert_or_assign("title", title);
  // Only names listed in EXTRA_FIELDS are taken from the item; others are ignored. If a name
  // occurs twice, the later value wins.
  for (auto field : EXTRA_FIELDS) {
    for (const auto& [name, value] : item.extra)
      if (name == field) wanted.insert_or_assign(name, base::text::strip(value));
  }

  try {
    Fields old_fields = read_fields(path);
    ojson entry;
    entry["old_path"] = path.string();
    entry["new_path"] = target.string();
    entry["old_fields"] = fields_json(old_fields);
    // Journalled before the rename, so an interruption between the two leaves an entry for a
    // change that may not have happened, which undo can cope with, rather than a change without an
    // entry. If this throws, the file has not been touched.
    recorder.record(entry);
    bool moved = target.string() != path.string();
    try {
      if (moved) {
        fs::create_directories(folder);
        fs::rename(path, target);
      }
      write_fields(target, wanted);
    } catch (const TagError&) {
      // Moves the file back only if it is at the new name and nothing has taken the old one, so
      // the rollback cannot overwrite another file. The entry is then withdrawn and the exception
      // goes on to the outer handlers.
      if (moved && fs::is_regular_file(target, ec) && !fs::exists(path, ec)) fs::rename(target, path, ec);
      recorder.record(std::nullopt);
      throw;
    } catch (const std::system_error&) {
      if (moved && fs::is_regular_file(target, ec) && !fs::exists(path, ec)) fs::rename(target, path, ec);
      recorder.record(std::nullopt);
      throw;
    } catch (const std::invalid_argument&) {
      if (moved && fs::is_regular_file(target, ec) && !fs::exists(path, ec)) fs::rename(target, path, ec);
      recorder.record(std::nullopt);
      throw;
    }
  } catch (const JournalUnreadable& e) {
    return {raw, raw, "error", e.what()};
  } catch (const TagError& e) {
    return {raw, raw, "error", e.what()};
  } catch (const std::system_error& e) {
    return {raw, raw, "error", e.what()};
  } catch (const std::invalid_argument& e) {
    return {raw, raw, "error", e.what()};
  }
  return {raw, target.string(), "ok", ""};
}

// What undo_last does with an entry: done is counted and dropped, gone is dropped without being
// counted, blocked stays in the journal.
enum class Outcome { done, gone, blocked };

std::string entry_text(const ojson& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key) || !entry[key].is_string()) return "";
  return entry[key].get<std::string>();
}

// Reverses one entry by renaming the file back and then writing the old fields under the old name.
// Nothing is overwritten: if another file now has the old name, the entry is blocked.
Outcome undo_one(const ojson& entry) {
  fs::path old_path = entry_text(entry, "old_path");
  fs::path new_path = entry_text(entry, "new_path");
  std::error_code ec;
  if (new_path.empty() || !fs::is_regular_file(new_path, ec)) return Outcome::gone;
  if (!old_path.empty() && is_other_file(old_path, new_path)) return Outcome::blocked;
  try {
    if (old_path.empty()) throw std::invalid_argument("entrée de journal sans ancien chemin");
    if (new_path.string() != old_path.string()) fs::rename(new_path, old_path);
    Fields previous;
    // Tested with contains because operator[] on a const object has no defined result for a
    // missing key. An entry without a filled "old_fields" object falls back to its "old_artist"
    // and "old_title" texts.
    const ojson* old_fields = entry.contains("old_fields") ? &entry["old_fields"] : nullptr;
    if (old_fields && old_fields->is_object() && !old_fields->empty()) {
      for (const auto& [name, value] : old_fields->items())
        previous.insert_or_assign(name, value.is_string() ? value.get<std::string>() : text_of(value));
    } else {
      previous.insert_or_assign("artist", entry_text(entry, "old_artist"));
      previous.insert_or_assign("title", entry_text(entry, "old_title"));
    }
    write_fields(old_path, previous);
  } catch (const TagError& e) {
    logger()->warn("Annulation impossible pour {} : {}", new_path.string(), e.what());
    return Outcome::blocked;
  } catch (const std::system_error& e) {
    logger()->warn("Annulation impossible pour {} : {}", new_path.string(), e.what());
    return Outcome::blocked;
  } catch (const std::invalid_argument& e) {
    logger()->warn("Annulation impossible pour {} : {}", new_path.string(), e.what());
    return Outcome::blocked;
  }
  return Outcome::done;
}

// The files a batch touched, under their old and their new names.
std::vector<fs::path> files_of(const ojson& batch) {
  std::vector<fs::path> files;
  for (const auto& entry : batch) {
    for (const char* key : {"old_path", "new_path"}) {
      const std::string text = entry_text(entry, key);
      if (!text.empty()) files.emplace_back(text);
    }
  }
  return files;
}

}  // namespace

Scope Scope::of_folder(fs::path folder) {
  Scope s;
  s.folder = std::move(folder);
  return s;
}

Scope Scope::of_files(std::set<std::string> files) {
  Scope s;
  s.files = std::move(files);
  return s;
}

// A folder, when set, decides alone and the file set is ignored. Comparison goes by whole
// components, so "/music2/a.mp3" is not inside "/music". The set is matched by exact text, so its
// paths must be written in the same resolved form as the path tested.
bool in_scope(const fs::path& path, const Scope& scope) {
  if (!scope.folder) return scope.files.count(path.string()) != 0;
  std::vector<std::string> root = components(*scope.folder);
  std::vector<std::string> parts = components(path);
  // Also keeps std::equal from reading past the end of the shorter path.
  if (parts.size() < root.size()) return false;
  return std::equal(root.begin(), root.end(), parts.begin());
}

std::vector<ResultRow> apply_changes(const Scope& scope, const std::vector<ChangeItem>& items,
                                     const fs::path& journal) {
  std::vector<ResultRow> rows;
  if (items.empty()) return rows;
  Scope effective = scope;
  // Item paths are resolved before the scope test, so the folder must be too, or a folder reached
  // through a link would match none of its files.
  if (effective.folder) effective.folder = base::fsutil::real_path(*effective.folder);
  std::optional<JournalLock> lock;
  std::exception_ptr unusable;
  try {
    lock.emplace(journal);
  } catch (const std::system_error&) {
    // The failure is kept for the Recorder, which rethrows it for each item that reaches the
    // journal; the caller gets rows instead of an exception, and no file is changed.
    unusable = std::current_exception();
  }
  Recorder recorder(journal, unusable);
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back(apply_one(effective, item, recorder));
  return rows;
}

int undo_last(const fs::path& journal, const base::leftovers::World& world) {
  std::error_code ec;
  if (!fs::exists(journal, ec)) return 0;  // nothing to undo, and nothing is created
  JournalLock lock(journal);
  std::vector<ojson> batches = read_journal(journal);
  if (batches.empty()) return 0;
  const ojson last = batches.back();
  std::vector<Outcome> outcomes(last.size(), Outcome::gone);
  // Backwards, because later changes may have reused earlier names. After A to B and then C to A,
  // undoing the second frees A for the first; in forward order B could not return to A while C's
  // file sits there.
  for (std::size_t i = last.size(); i-- > 0;) outcomes[i] = undo_one(last[i]);
  if (const int removed = base::fsutil::remove_stale_copies(files_of(last), world); removed > 0)
    logger()->info("{} copie(s) temporaire(s) d'un enregistrement interrompu supprimée(s)", removed);
  ojson kept = ojson::array();
  int done = 0;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (outcomes[i] == Outcome::blocked) kept.push_back(last[i]);
    if (outcomes[i] == Outcome::done) ++done;
  }
  // The newest batch is replaced by its blocked entries, in their original order, or vanishes if
  // there are none. Earlier batches are written back as read.
  batches.pop_back();
  if (!kept.empty()) batches.push_back(kept);
  write_journal(journal, batches);
  return done;
}

// Looks only at the files of the newest batch, under the journal's lock. It is best effort: any
// standard exception, including an unreadable journal or a lock that fails, is logged and gives 0.
int remove_stale_copies(const fs::path& journal, const base::leftovers::World& world) {
  try {
    std::error_code ec;
    if (!fs::exists(journal, ec)) return 0;
    JournalLock lock(journal);
    const std::vector<ojson> batches = read_journal(journal);
    if (batches.empty()) return 0;
    return base::fsutil::remove_stale_copies(files_of(batches.back()), world);
  } catch (const std::exception& e) {
    logger()->warn("Copies temporaires non recherchées ({}) : {}", journal.string(), e.what());
    return 0;
  }
}

}  // namespace tessera::tagfiles
