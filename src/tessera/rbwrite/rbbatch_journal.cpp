// The batch journal: durable writes, listing, the pending test, the seen mark, and the
// closing of a batch that failed before or after its commit.
#include <system_error>

#include "tessera/rbwrite/incidents.hpp"
#include "base/failure.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbbatch_internal.hpp"
#include "formats/rekordbox/rbxml.hpp"

namespace tessera::rbbatch {
namespace {

namespace fs = std::filesystem;

// Built once, on the first call, and shared by every later one. Unsorted keys keep a journal's
// members in the order they were set, and accented text stays readable as UTF-8.
const base::jsontext::Style& journal_style() {
  static const base::jsontext::Style style = [] {
    base::jsontext::Style s;
    s.item_separator = ",";
    s.key_separator = ": ";
    s.ensure_ascii = false;
    s.sort_keys = false;
    s.indent = 1;
    s.final_newline = false;
    return s;
  }();
  return style;
}


}  // namespace

fs::path journal_folder(const fs::path& backup_dir) { return rbwrite::journal_dir(backup_dir); }

// The name comes from the last component of `saved`, so a backup folder `A` with kind `B` gives
// `A-B.json`. `saved` must not end with a slash: its filename would then be empty and the backup's
// name lost.
fs::path journal_file(const fs::path& backup_dir, const fs::path& saved, std::string_view kind) {
  return journal_folder(backup_dir) / (saved.filename().string() + "-" + std::string(kind) + ".json");
}

std::string journal_text(const ordered_json& data) { return base::jsontext::dump(data, journal_style()); }

// Replaces the journal whole: the text goes to a temporary file beside it, which then takes its
// name. A step that throws before the rename leaves the previous journal as it was, so a reader
// never meets half a record.
void save_journal(const fs::path& path, const ordered_json& data, base::fsutil::FileOps& ops) {
  const fs::path folder = base::fsutil::parent_folder(path);
  fs::create_directories(folder);
  fs::path temp = path;
  temp += ".tmp";
  const std::string text = journal_text(data);
  ops.remove(temp);  // a temporary file left by an earlier failure is replaced
  ops.write_new(temp, text);
  // The bytes must be on disk before the rename, or a power cut could leave the journal's name on
  // an empty or partial file.
  ops.sync_file(temp);
  ops.rename(temp, path);
  // The rename is an entry of the folder, so the folder is synced too for it to outlast a power
  // cut.
  ops.sync_dir(folder);
}

std::vector<std::pair<fs::path, ordered_json>> journals(const fs::path& backup_dir) {
  const fs::path folder = journal_folder(backup_dir);
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // This also passes over the `.json.tmp` files that save_journal may leave behind.
    if (!name.ends_with(".json")) continue;
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;  // a folder is no journal
    files.push_back(entry.path());
  }
  // A directory iterator gives no set order; sorting makes the listing, and so the order of
  // resumption at launch, repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::pair<fs::path, ordered_json>> out;
  for (auto& file : files) {
    ordered_json record = ordered_json::object();
    try {
      record = detail::read_journal(file);
    } catch (const std::exception&) {
      record = ordered_json::object();  // unreadable: listed with an empty record, so unfinished
    }
    out.emplace_back(std::move(file), std::move(record));
  }
  return out;
}

// Unfinished is the default: only an object whose "etat" is a text beginning with one of kDone
// counts as finished. A damaged journal is therefore reported rather than forgotten.
bool is_pending(const ordered_json& record) {
  if (!record.is_object()) return true;
  const auto it = record.find("etat");
  if (it == record.end() || !it->is_string()) return true;  // no text can begin a finished state
  const std::string& etat = it->get_ref<const std::string&>();
  for (const auto prefix : kDone) {
    if (etat.starts_with(prefix)) return false;
  }
  return true;
}

std::vector<fs::path> pending(const fs::path& backup_dir) {
  std::vector<fs::path> out;
  for (auto& [path, record] : journals(backup_dir)) {
    if (is_pending(record)) out.push_back(path);
  }
  return out;
}

// Adds the mark to the record as read and saves it whole, so the other members are kept. An
// unfinished journal is refused before anything is written; an empty `now` falls back to the
// system clock.
void mark_seen(const fs::path& journal_file, const rbwrite::Clock& now) {
  ordered_json data = detail::read_journal(journal_file);
  if (is_pending(data)) throw WriteRefused(std::string(kNotFinishedRefusal));
  data[std::string(rbwrite::SEEN_KEY)] = rbtx::stamp(now ? now() : std::chrono::system_clock::now());
  save_journal(journal_file, data);
}

// For a batch that committed nothing: drops its backup, closes its journal, notes the incident and
// builds the refusal. The refusal is returned, not thrown, so the caller must throw it.
WriteRefused abandoned(const fs::path& saved, const fs::path& journal_file, const ordered_json& record,
                       const std::exception_ptr& failure, base::fsutil::FileOps& ops) {
  std::error_code ec;
  // With nothing written the backup has no use; a failure to remove it is ignored so that it can't
  // hide the batch's own error.
  fs::remove_all(saved, ec);
  try {
    if (fs::exists(journal_file)) {
      const ordered_json data = detail::read_journal(journal_file);
      const auto etat = data.find("etat");
      // A journal still at its opening state is deleted. One that went further is kept and closed
      // as unwritten, from the caller's `record` rather than from what the disk holds.
      if (etat != data.end() && etat->is_string() && etat->get<std::string>() == kOpening) {
        fs::remove(journal_file);
      } else {
        ordered_json closed = record;
        closed["etat"] = std::string(kUnwritten);
        save_journal(journal_file, closed, ops);
      }
    }
  } catch (const std::exception& e) {
    // The refusal still tells the truth (nothing written); a journal left "en cours" is
    // settled by resumption.
    detail::log()->warn("Journal du lot abandonné non refermé : {}", e.what());
  }

  // Handlers are tried in order, so the specific types stand before std::exception: their text is
  // already meant for the user, while other errors are wrapped in a sentence with their reason.
  std::string message;
  bool refusal = false;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const WriteRefused& e) {
    refusal = true;
    message = e.what();
  } catch (const formats::rekordbox::rbxml::XmlRefused& e) {
    message = e.what();
  } catch (const Mismatch& e) {
    message = e.what();
  } catch (const std::exception& e) {
    message = "L'écriture a échoué (" + base::failure::reason(e) + ").";
  } catch (...) {
    message = "L'écriture a échoué (" + base::failure::reason(std::current_exception()) + ").";
  }
  // A refusal is an expected answer and leaves no incident; any other failure does.
  if (!refusal) {
    const auto type = record.find("type");
    const std::string kind = type != record.end() && type->is_string() ? type->get<std::string>() : "?";
    incidents::noter(base::fsutil::parent_folder(saved), kind, "avant la validation", failure, "rien écrit");
  }
  return WriteRefused(message + " Rien n'a été modifié.");
}

// Notes the incident first, then returns the error for the caller to throw. Without a cause, the
// message itself is recorded as the error.
Unverified unverified(const fs::path& backup_dir, std::string_view kind, std::string_view stage,
                      const std::string& message, const std::exception_ptr& cause) {
  if (cause) {
    incidents::noter(backup_dir, kind, stage, cause, "à reprendre");
  } else {
    incidents::noter(backup_dir, kind, stage, Unverified(message), "à reprendre");
  }
  return Unverified(message);
}

namespace detail {

ordered_json read_journal(const fs::path& path) {
  ordered_json data = base::jsontext::parse<ordered_json>(base::fsutil::read_file(path));
  // An array or a bare number is valid JSON too; stopping it here lets callers look up members
  // without checking the type again.
  if (!data.is_object()) throw std::runtime_error("Journal sans objet JSON : " + path.string());
  return data;
}

std::vector<rbtx::Entry> journal_changes(const ordered_json& data) {
  const auto it = data.find("changements");
  if (it == data.end() || it->is_null()) return {};
  return rbtx::journal_from_json(*it);
}

std::vector<rbdiff::XmlOp> journal_xml(const ordered_json& data) {
  const auto it = data.find("xml");
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_array()) throw Mismatch("Entrée de journal illisible.");
  std::vector<rbdiff::XmlOp> out;
  // The records' order is kept, since undo_xml walks them from last to first.
  for (const auto& op : *it) out.push_back(rbdiff::xml_op_from_json(op));
  return out;
}

void check_names(const rbtx::Schema& schema, const std::vector<rbtx::Entry>& entries) {
  for (const auto& entry : entries) {
    // The lookups here are made only for what they throw; their results are dropped.
    schema.columns(entry.table);  // an unknown table throws
    schema.key_of(entry.table);
    for (const auto* row : {&entry.old_values, &entry.new_values}) {
      // An entry may lack its old or its new row; the missing side has no column to check.
      if (!*row) continue;
      for (const auto& [column, value] : **row) schema.require_column(entry.table, column);
    }
  }
}

}  // namespace detail

}  // namespace tessera::rbbatch
