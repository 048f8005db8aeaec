// Small rekordbox libraries, their backups and their journals for the tests of the backup
// history, the restore preview and the journaled restore.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/rekordbox_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tessera/rbwrite/historique.hpp"
#include "tessera/rbwrite/incidents.hpp"
#include "base/jsontext.hpp"
#include "tessera/rbwrite/rbbatch.hpp"
#include "tessera/rbwrite/rbwrite.hpp"

namespace historique_testing {

namespace fs = std::filesystem;
namespace rb = testing_support::rekordbox;
namespace hq = tessera::historique;
namespace rbwrite = tessera::rbwrite;
namespace rbbatch = tessera::rbbatch;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

inline constexpr const char* kOtherLibrary =
    "Cette sauvegarde appartient à une autre bibliothèque rekordbox. Sélectionne sa bibliothèque d’origine dans "
    "Réglages.";
inline constexpr const char* kIdentityFailed = "Impossible de vérifier l’origine de cette bibliothèque rekordbox.";

// 2024-03-01 10:00:00 UTC (Unix 1709287200); the benches run in the UTC zone, so backup
// folder names are known: at(0s) names "20240301-100000".
inline std::chrono::system_clock::time_point at(std::chrono::seconds offset = 0s) {
  return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 10h + offset;
}
inline rbwrite::Clock fixed(std::chrono::seconds offset = 0s) {
  return [offset] { return at(offset); };
}

inline std::string sha(const fs::path& file) { return hq::empreinte(file); }

// Bytes and modification time of a file, to show that something was not touched.
struct FileState {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};
inline FileState state_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {read_file(file), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The refusal's text, or a marker when the action did not refuse.
inline std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const rbwrite::WriteRefused& e) {
    return e.what();
  }
  return "(aucun refus)";
}

// Two tracks and two playlists, plus what `tweak` adds; the DBID is `dbid`.
inline fs::path make_library(const fs::path& folder, const std::string& dbid,
                             const std::function<void(rb::LibraryBuilder&)>& tweak = {}) {
  rb::LibraryBuilder builder(folder);
  builder.set_dbid(dbid);
  builder.add_track({.id = "1", .title = "Un", .folder_path = "/m/un.mp3"});
  builder.add_track({.id = "2", .title = "Deux", .folder_path = "/m/deux.mp3"});
  builder.add_playlist({.id = "10", .name = "Soirée", .seq = 1});
  builder.add_playlist({.id = "11", .name = "Chill", .seq = 2});
  builder.add_entry({.playlist_id = "10", .content_id = "1", .track_no = 1});
  if (tweak) tweak(builder);
  return builder.write();
}

// Writes one batch journal by hand (the listing and the preview only read them).
inline fs::path write_journal(const fs::path& backups, const std::string& name, const ordered_json& data) {
  const fs::path file = rbbatch::journal_folder(backups) / name;
  write_file(file, base::jsontext::dump(data, base::jsontext::stored_utf8()));
  return file;
}

// A copy of a backup folder under another name, without its identity file: an old backup.
inline fs::path old_copy(const fs::path& backup, const std::string& name) {
  const fs::path copy = backup.parent_path() / name;
  fs::copy(backup, copy, fs::copy_options::recursive);
  fs::remove(copy / std::string(rbwrite::kOriginFile));
  return copy;
}

// A private home for one test: the database key set, the UTC zone, a private temporary
// folder, a backup folder beside the libraries.
class Bench {
 public:
  Bench() : tmp_dir_(dir.path() / "tmp") { fs::create_directories(tmp_dir_); }

  TempDir dir;

 private:
  ScopedEnv key_{"REKORDBOX_MASTER_DB_KEY", rb::kTestKey};
  ScopedEnv tz_{"TZ", "UTC0"};
  fs::path tmp_dir_;
  ScopedEnv tmp_{"TMPDIR", tmp_dir_.c_str()};

 public:
  fs::path backups = dir.path() / "app" / "rekordbox-backups";
  fs::path journals() const { return rbbatch::journal_folder(backups); }
  fs::path tmp() const { return tmp_dir_; }
  std::vector<std::string> backup_names() const { return names_in(backups); }
  std::vector<std::string> journal_names() const {
    std::vector<std::string> out;
    for (auto& n : names_in(journals())) {
      if (n.ends_with(".json")) out.push_back(n);
    }
    return out;
  }
  // The write-incident journal's notes, oldest first.
  std::vector<ordered_json> incidents() const {
    auto notes = tessera::incidents::lire(backups);
    std::reverse(notes.begin(), notes.end());
    return notes;
  }
};

}  // namespace historique_testing
