/*
 * Keeps a bounded journal of JSON lines beside the backup folder and turns its notes into counts.
 * The noter overloads take the time, reduce an error to a class name and a path-free message,
 * build the line with note_line and hand it to write_note. That helper rewrites the whole journal
 * through a temporary file, so two notes at once could lose one. lire parses the same file back,
 * and rapport_anonyme counts the notes it is given without touching the disk.
 */
#include "tessera/rbwrite/incidents.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/jsontext.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace tessera::incidents {
namespace {

namespace fs = std::filesystem;

// Compiled once, on the first call, then shared by later ones.
const base::Regex& path_regex() {
  static const base::Regex regex{kPathPattern};
  return regex;
}

// __cxa_demangle allocates its result with malloc, hence the std::free deleter. A name it cannot
// decode is returned as it came.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// The last "::"-separated component outside template arguments.
std::string bare_name(std::string_view name) {
  // Depth keeps separators inside template arguments from counting: in "std::vector<std::string>"
  // only the first "::" moves start, to 5, which gives "vector<std::string>".
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return std::string(name.substr(start));
}

std::string utc_text(std::chrono::system_clock::time_point moment) {
  const std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buffer, n);
}

// The search resumes after the inserted text, so a replacement is not scanned again. `from` must
// not be empty, since it would match at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

void write_note(const fs::path& backup_dir, const std::string& line, base::fsutil::FileOps& ops) {
  try {
    const fs::path path = fichier(backup_dir);
    std::error_code ec;
    // A failure here is left in ec; if the folder is really missing, the write below fails and the
    // note is dropped.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::vector<std::string> lines;
    if (fs::exists(path)) {
      lines = base::text::splitlines(base::fsutil::read_file(path));
      // Leaves room for the new line: 500 lines lose the oldest one, and 499 kept plus 1 added
      // make 500 again.
      if (lines.size() > MAX_LIGNES - 1) lines.erase(lines.begin(), lines.end() - (MAX_LIGNES - 1));
    }
    std::string content;
    for (const auto& kept : lines) content += kept + "\n";
    content += line + "\n";
    // The temporary file sits in the journal's own folder, so the rename does not cross file
    // systems. Until that rename, the old journal stays untouched.
    fs::path tmp = path;
    tmp += ".tmp";
    ops.remove(tmp);  // a leftover of a failed note is replaced
    ops.write_new(tmp, content);
    ops.rename(tmp, path);
  } catch (...) {
    // The journal only informs, and its callers are already reporting another failure:
    // losing a note must never stop them.
  }
}

}  // namespace

fs::path fichier(const fs::path& backup_dir) {
  fs::path base = backup_dir;
  // A trailing slash leaves an empty file name: "data/backups/" is first reduced to
  // "data/backups", so the suffix extends the folder's name instead of naming a file inside it.
  if (!base.has_filename()) base = base.parent_path();
  base += std::string(SUFFIX);
  return base;
}

std::string sans_chemin(std::string_view texte) {
  // Invalid bytes become U+FFFD first: each counts as one character and the JSON form
  // would replace them anyway.
  const std::string clean = base::text::to_utf8(base::text::to_u32(texte));
  // Paths go before the cut, so a long path uses only one of the 400 characters: "open /a/b.db:
  // denied" becomes "open …: denied".
  const std::string replaced = path_regex().replace_all(clean, kEllipsis);
  std::u32string cps = base::text::to_u32(replaced);
  // Cutting code points rather than bytes cannot split a UTF-8 sequence.
  if (cps.size() > kMaxMessage) cps.resize(kMaxMessage);
  return base::text::to_utf8(cps);
}

std::string error_name(const std::exception& erreur) {
  std::string name = demangle(typeid(erreur).name());
  // std::throw_with_nested wraps the thrown type; the user-facing class is the inner one.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  // Without this step, bare_name would return "_Nested_exception<...>" with the real class still
  // inside the brackets.
  if (name.starts_with(kNested) && name.ends_with(">")) {
    name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
  }
  return bare_name(name);
}

std::string note_line(std::string_view quand, std::string_view lot, std::string_view etape,
                      std::string_view erreur, std::string_view issue, std::string_view message) {
  nlohmann::ordered_json note = nlohmann::ordered_json::object();
  note["quand"] = std::string(quand);
  note["lot"] = std::string(lot);
  note["etape"] = std::string(etape);
  note["erreur"] = std::string(erreur);
  note["issue"] = std::string(issue);
  note["message"] = std::string(message);
  // Escaping comes after the dump, because a backslash added earlier would itself be escaped by
  // the serializer.
  std::string out = base::jsontext::dump(note, base::jsontext::stored_utf8());
  // Readers that split at every Unicode line boundary would cut a note in two at these.
  replace_all(out, "\u0085", "\\u0085");
  replace_all(out, "\u2028", "\\u2028");
  replace_all(out, "\u2029", "\\u2029");
  return out;
}

void noter(const fs::path& backup_dir, std::string_view lot, std::string_view etape, const std::exception& erreur,
           std::string_view issue, const Clock& maintenant, base::fsutil::FileOps& ops) {
  const auto now = maintenant ? maintenant() : std::chrono::system_clock::now();
  // Only the error's text passes through sans_chemin; lot, etape and issue are stored as given, so
  // callers must keep paths out of them.
  const std::string line = note_line(utc_text(now), lot, etape, error_name(erreur), issue, sans_chemin(erreur.what()));
  write_note(backup_dir, line, ops);
}

void noter(const fs::path& backup_dir, std::string_view lot, std::string_view etape, std::string_view erreur,
           std::string_view issue, const Clock& maintenant, base::fsutil::FileOps& ops) {
  const auto now = maintenant ? maintenant() : std::chrono::system_clock::now();
  // Here erreur is stored unfiltered too, so it should be a short name rather than a full message.
  write_note(backup_dir, note_line(utc_text(now), lot, etape, erreur, issue, ""), ops);
}

void noter(const fs::path& backup_dir, std::string_view lot, std::string_view etape, const std::exception_ptr& erreur,
           std::string_view issue, const Clock& maintenant, base::fsutil::FileOps& ops) {
  try {
    // Rethrowing recovers the error's type. A null pointer throws nothing and falls through to the
    // generic "exception" note.
    if (erreur) std::rethrow_exception(erreur);
  } catch (const std::exception& e) {
    noter(backup_dir, lot, etape, e, issue, maintenant, ops);
    return;
  } catch (...) {
  }
  const auto now = maintenant ? maintenant() : std::chrono::system_clock::now();
  write_note(backup_dir, note_line(utc_text(now), lot, etape, "exception", issue, ""), ops);
}

std::vector<nlohmann::ordered_json> lire(const fs::path& backup_dir) {
  std::vector<nlohmann::ordered_json> notes;
  std::string content;
  try {
    content = base::fsutil::read_file(fichier(backup_dir));
  } catch (const std::exception&) {
    return notes;
  }
  const auto lines = base::text::splitlines(content);
  // Notes are appended at the end of the file, so walking backwards gives the newest first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // With exceptions off, a damaged line comes back as a discarded value and costs only itself,
    // not the rest of the journal.
    auto value = base::jsontext::parse<nlohmann::ordered_json>(*it, /*allow_exceptions=*/false);
    if (!value.is_discarded() && value.is_object()) notes.push_back(std::move(value));
  }
  return notes;
}

nlohmann::ordered_json rapport_anonyme(const std::vector<nlohmann::ordered_json>& evenements,
                                       std::string_view version_app, std::string_view version_base) {
  // Counts the notes by one member's value: lots a, b, a give {"a": 2, "b": 1}. A note that is not
  // an object falls under "?".
  auto count = [&](const char* member) {
    nlohmann::ordered_json counts = nlohmann::ordered_json::object();
    for (const auto& note : evenements) {
      std::string key = "?";
      if (note.is_object()) {
        if (const auto it = note.find(member); it != note.end()) {
          key = base::jsontext::text_or_json(*it);
        }
      }
      if (counts.contains(key)) {
        counts[key] = counts[key].get<std::int64_t>() + 1;
      } else {
        counts[key] = 1;
      }
    }
    return counts;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["app"] = std::string(version_app);
  out["base"] = std::string(version_base);
  out["total"] = evenements.size();
  // Each note adds one to a single key per map, so the counts of each map sum to "total".
  out["par_lot"] = count("lot");
  out["par_etape"] = count("etape");
  out["par_issue"] = count("issue");
  out["par_erreur"] = count("erreur");
  return out;
}

}  // namespace tessera::incidents
