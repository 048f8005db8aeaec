// Backup retention: which backups the fixed policy keeps, which the journals protect, and
// the pruning that deletes the rest, each library counted apart.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_truth.hpp"
#include "base/jsontext.hpp"
#include "base/local_time.hpp"
#include "base/logging.hpp"
#include "tessera/rbwrite/rbwrite.hpp"
#include "base/text.hpp"

namespace tessera::rbwrite {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return base::logging::get("tessera.rbwrite"); }

std::string day_text(std::chrono::year_month_day day) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return buffer;
}

std::chrono::year_month_day local_date(std::chrono::system_clock::time_point moment) {
  ::tzset();  // the local zone as the environment gives it now
  return base::local_time::date(moment);
}

// The message of an error and of the causes nested in it.
std::string describe(const std::exception& e) {
  std::string out = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += " (" + describe(inner) + ")";
  } catch (...) {
  }
  return out;
}

// JSON truthiness, as the seen mark is judged.
// The last component of a path text, a final separator ignored.
std::string last_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The backup folders of `backup_dir` (real folders, not links), in name order.
std::vector<std::string> backup_names(const fs::path& backup_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(backup_dir, ec)) return names;
  for (const auto& entry : fs::directory_iterator(backup_dir)) {
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The backup name a journal protects, read from its content; throws when the journal
// cannot be judged.
struct Judgement {
  bool protects = false;
  std::string name;
};
Judgement judge_journal(const fs::path& file) {
  const std::string raw = base::fsutil::read_file(file);
  if (!base::text::is_valid_utf8(raw)) throw std::runtime_error("le journal n'est pas du texte UTF-8");
  nlohmann::json data;
  try {
    data = base::jsontext::parse<nlohmann::json>(raw);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(std::string("le journal n'est pas du JSON valide : ") + e.what());
  }
  if (!data.is_object()) throw std::runtime_error("le journal ne contient pas un objet JSON");
  std::string etat;
  if (const auto it = data.find("etat"); it != data.end() && it->is_string()) etat = it->get<std::string>();
  const auto seen = data.find(std::string(SEEN_KEY));
  const bool confirmed = seen != data.end() && base::jsontext::truthy(*seen);
  std::string saved;
  if (const auto it = data.find("sauvegarde"); it != data.end()) {
    if (!it->is_string()) throw std::runtime_error("« sauvegarde » n'est pas un texte");
    saved = it->get<std::string>();
  }
  const bool released = std::any_of(kReleased.begin(), kReleased.end(),
                                    [&](std::string_view word) { return etat.starts_with(word); });
  return {!released && !confirmed, last_name(saved)};
}

}  // namespace

std::set<std::string> kept_backups(const std::vector<std::string>& names, std::chrono::year_month_day today,
                                   const std::set<std::string>& protected_names) {
  std::vector<std::string> ordered = names;
  std::sort(ordered.begin(), ordered.end());
  std::set<std::string> kept;
  if (ordered.empty()) return kept;

  const std::string oldest = day_text(std::chrono::year_month_day{
      std::chrono::sys_days{today} - std::chrono::days{KEPT_DAYS}});
  std::map<std::string, std::string> first_of_day;
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) first_of_day[it->substr(0, kDayPrefix)] = *it;

  kept.insert(ordered.front());
  const std::size_t latest = std::min<std::size_t>(ordered.size(), KEPT_BACKUPS);
  kept.insert(ordered.end() - static_cast<std::ptrdiff_t>(latest), ordered.end());
  for (const auto& [day, name] : first_of_day) {
    if (day >= oldest) kept.insert(name);
  }
  for (const auto& name : protected_names) {
    if (std::binary_search(ordered.begin(), ordered.end(), name)) kept.insert(name);
  }
  return kept;
}

std::set<std::string> unconfirmed(const fs::path& backup_dir, std::vector<RetentionProblem>* problems) {
  std::set<std::string> protected_names;
  const fs::path folder = journal_dir(backup_dir);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return protected_names;

  std::vector<fs::path> journals;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().ends_with(".json")) journals.push_back(entry.path());
  }
  std::sort(journals.begin(), journals.end());

  std::vector<std::string> backups;  // listed only when a journal cannot be judged
  bool listed = false;
  for (const auto& journal : journals) {
    try {
      const Judgement j = judge_journal(journal);
      if (j.protects) protected_names.insert(j.name);
    } catch (const std::exception& e) {
      if (problems == nullptr) throw std::runtime_error(journal.string() + " : " + describe(e));
      problems->push_back({journal, describe(e)});
      // Journals are named after their batch's backup: "<backup name>-<kind>.json". The
      // content cannot say whether that backup is still needed, so it is kept.
      if (!listed) {
        backups = backup_names(backup_dir);
        listed = true;
      }
      const std::string file_name = journal.filename().string();
      for (const auto& name : backups) {
        if (file_name.starts_with(name + "-")) protected_names.insert(name);
      }
    }
  }
  return protected_names;
}

PruneResult prune(const fs::path& backup_dir, const Clock& now) {
  PruneResult result;
  const std::vector<std::string> folders = backup_names(backup_dir);
  std::set<std::string> protected_names;
  try {
    protected_names = unconfirmed(backup_dir, &result.problems);
  } catch (const std::exception& e) {
    // Without the list of journals nothing can be judged: keep every backup, say why.
    result.problems.push_back({journal_dir(backup_dir), describe(e)});
    for (const auto& problem : result.problems) {
      log()->warn("Sauvegardes : {} n'a pas pu être lu ({}) ; aucune sauvegarde n'est supprimée.",
                  problem.file.string(), problem.reason);
    }
    result.kept = folders;
    return result;
  }

  // One group per library; a folder whose identity cannot be read is in none and stays.
  std::map<std::optional<std::pair<std::string, std::string>>, std::vector<std::string>> groups;
  std::set<std::string> kept;
  for (const auto& name : folders) {
    try {
      const auto origin = backup_origin(backup_dir / name);
      std::optional<std::pair<std::string, std::string>> key;
      if (origin) key.emplace(origin->chemin, origin->dbid);
      groups[key].push_back(name);
    } catch (const std::exception& e) {
      result.problems.push_back({backup_dir / name / kOriginFile, describe(e)});
      kept.insert(name);
    }
  }

  const auto today = local_date(now());
  for (const auto& [identity, names] : groups) {
    const auto group_kept = kept_backups(names, today, protected_names);
    kept.insert(group_kept.begin(), group_kept.end());
  }

  for (const auto& problem : result.problems) {
    log()->warn("Sauvegardes : {} n'a pas pu être lu ({}) ; les sauvegardes qu'il concerne sont gardées.",
                problem.file.string(), problem.reason);
  }

  for (const auto& name : folders) {
    if (kept.contains(name)) {
      result.kept.push_back(name);
      continue;
    }
    std::error_code ec;
    fs::remove_all(backup_dir / name, ec);
    if (ec) {
      result.not_removed.push_back(name);
      log()->warn("Sauvegardes : {} n'a pas pu être supprimée ({}).", (backup_dir / name).string(), ec.message());
    } else {
      result.deleted.push_back(name);
    }
  }
  return result;
}

}  // namespace tessera::rbwrite
