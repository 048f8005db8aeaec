// make_library: writes a synthetic, encrypted rekordbox library (master.db,
// masterPlaylists6.xml, rekordbox3.settings) for trying the application and for
// benchmarks, with the awkward cases switched on one by one. Same seed, same rows.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/rekordbox_fixture.hpp"
#include "base/sqlite.hpp"

namespace rb = testing_support::rekordbox;
namespace fs = std::filesystem;

namespace {

// Gives 0 for a missing row, a NULL or a value that is not an integer, so the summary prints a
// number in those cases instead of failing.
std::int64_t count(base::sql::Database& db, const std::string& sql) {
  const auto v = db.scalar(sql);
  return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : 0;
}

// The error-code form does not throw. A file that is absent counts as 0 bytes, which is how the
// summary below decides whether there is a -wal to report.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

// Parses the options, refuses a folder in use, generates the library, then reports on a copy of
// it. It returns 2 when the folder is not empty and 1 when generation fails, so a script can tell
// the two apart.
int main(int argc, char** argv) {
  CLI::App app{"Écrit une bibliothèque rekordbox synthétique (chiffrée) dans un dossier."};
  std::string folder;
  bool force = false;
  // The options write straight into this object, and capture_default_str reads its initial values
  // for the help text. A default changed in GenerateOptions therefore shows up in --help by
  // itself.
  rb::GenerateOptions o;
  app.add_option("folder", folder, "Dossier de sortie (absent ou vide, sauf --force)")->required();
  app.add_option("--seed", o.seed, "Graine du tirage")->capture_default_str();
  app.add_option("--tracks", o.tracks, "Morceaux")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--playlists", o.playlists, "Playlists")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--folders", o.folders, "Dossiers de playlists")->capture_default_str()->check(CLI::NonNegativeNumber);
  app.add_option("--entries", o.entries, "Entrées de playlists en tout")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--histories", o.histories, "Historiques (une dizaine de passages chacun)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--key", o.key, "Phrase de chiffrement de master.db")->capture_default_str();
  app.add_flag("--deleted-rows", o.deleted_rows, "Lignes marquées supprimées");
  app.add_flag("--smart-playlists", o.smart_playlists, "Playlists intelligentes (Attribute 4) avec entrées");
  app.add_flag("--special-playlists", o.special_playlists, "Playlists internes 100000 et 200000");
  app.add_flag("--history-breaks", o.history_breaks, "Historiques à numéros sautés et morceaux retirés");
  app.add_flag("--streaming-tracks", o.streaming_tracks, "Morceaux d'un service de streaming");
  app.add_flag("--missing-files", o.missing_files, "Vrais petits fichiers dans Musique/, certains absents");
  // One flag with two spellings: the name after "!" sets the value to false. It needs the negative
  // form because it is the flag that is on by default.
  app.add_flag("--text-play-counts,!--no-text-play-counts", o.text_play_counts,
               "Quelques DJPlayCount écrits en texte (par défaut)");
  app.add_flag("--parent-loop", o.parent_loop, "Deux dossiers parents l'un de l'autre");
  app.add_flag("--wal-side-file", o.wal_side_file, "Dernières modifications laissées dans master.db-wal");
  app.add_option("--cues", o.cues_per_track, "Repères (djmdCue) par morceau")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--analysis-files", o.analysis_files, "Fichiers d'analyse (grille rythmique) sous share/");
  app.add_flag("--broken-analysis", o.broken_analysis, "Avec --analysis-files : un absent, un illisible, un sans grille");
  app.add_option("--duplicates", o.duplicate_percent, "Pourcentage de morceaux doublés d'une copie")
      ->capture_default_str()
      ->check(CLI::Range(0, 100));
  app.add_option("--event-playlists", o.event_playlists, "Playlists d'événements sous un dossier Events")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--force", force, "Écrire même si le dossier n'est pas vide");
  // On --help or a bad option this macro returns from main with the parser's own exit code, so
  // nothing below it runs and no folder is touched.
  CLI11_PARSE(app, argc, argv);

  const fs::path out_dir(folder);
  // exists has to be asked first: is_empty throws for a path that is not there, and a missing
  // folder is allowed.
  if (!force && fs::exists(out_dir) && !fs::is_empty(out_dir)) {
    std::cerr << "Le dossier " << out_dir << " n'est pas vide (ajoute --force pour l'écraser).\n";
    return 2;
  }

  // The monotonic clock is not moved by changes to the system time. The time taken covers
  // generation alone, not the copying and counting that follow.
  const auto start = std::chrono::steady_clock::now();
  rb::GeneratedLibrary lib;
  try {
    lib = rb::generate_library(out_dir, o);
  } catch (const std::exception& e) {
    std::cerr << "Échec : " << e.what() << "\n";
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // What was made, read back from a copy: closing the last connection on the library
  // itself would fold its -wal into master.db.
  const fs::path peek = fs::temp_directory_path() / ("make_library-" + std::to_string(::getpid()));
  fs::create_directories(peek);
  // Overwriting allows for a folder left by an interrupted run whose process id has come round
  // again.
  fs::copy_file(lib.db, peek / "master.db", fs::copy_options::overwrite_existing);
  // SQLite looks for the log beside the database under the same name plus "-wal", so both files
  // must be copied together. Without the log, changes not yet folded into master.db would be
  // missing from the counts.
  if (fs::exists(lib.db.string() + "-wal")) {
    fs::copy_file(lib.db.string() + "-wal", peek / "master.db-wal", fs::copy_options::overwrite_existing);
  }
  // Removes the copy however main is left from here on, including by an exception that is caught
  // further up. Errors are swallowed because a destructor must not throw.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{peek};
  // Opened after cleanup is declared, so it is closed before the folder is removed: locals are
  // destroyed in reverse order.
  auto db = rb::open_library(peek / "master.db", o.key);
  std::printf("Bibliothèque écrite en %.2f s dans %s\n", seconds, fs::absolute(out_dir).c_str());
  std::printf("  master.db : %ju octets\n", size_or_zero(lib.db));
  // Sizes are taken from the library itself, not from the copy, because opening the copy may
  // already have changed its files.
  if (const auto wal = size_or_zero(fs::path(lib.db.string() + "-wal")); wal > 0) {
    std::printf("  master.db-wal : %ju octets (%zu instructions)\n", wal, lib.wal_changes.size());
  }
  std::printf("  masterPlaylists6.xml : %ju octets\n", size_or_zero(lib.xml));
  std::printf("  rekordbox3.settings : %ju octets\n", size_or_zero(lib.settings));
  std::printf("  DBID : %s, graine %llu\n", std::get<std::string>(*db.scalar("SELECT DBID FROM djmdProperty")).c_str(),
              static_cast<unsigned long long>(o.seed));
  // Pairs each printed label with its table. The loop below asks each table for rb_local_deleted,
  // so a table added here must have that column.
  const struct {
    const char* label;
    const char* table;
  } tables[] = {{"morceaux", "djmdContent"},     {"playlists et dossiers", "djmdPlaylist"},
                {"entrées", "djmdSongPlaylist"}, {"historiques", "djmdHistory"},
                {"passages", "djmdSongHistory"}, {"artistes", "djmdArtist"},
                {"genres", "djmdGenre"},         {"tonalités", "djmdKey"},
                {"repères", "djmdCue"}};
  for (const auto& t : tables) {
    // A table name cannot be bound as a query parameter, so it is joined into the text; the names
    // come only from the fixed list above.
    const std::string table = t.table;
    // The first number includes the rows marked deleted: 10 rows with 2 marked are printed as 10,
    // of which 2 deleted.
    std::printf("  %s : %lld (dont %lld supprimés)\n", t.label,
                static_cast<long long>(count(db, "SELECT count(*) FROM " + table)),
                static_cast<long long>(count(db, "SELECT count(*) FROM " + table + " WHERE rb_local_deleted != 0")));
  }
  std::printf(
      "  localUpdateCount : %lld\n",
      static_cast<long long>(count(db, "SELECT int_1 FROM agentRegistry WHERE registry_id = 'localUpdateCount'")));
  if (!lib.music_folder.empty()) std::printf("  fichiers audio : %s\n", lib.music_folder.c_str());
  // Asked from the option and not from the counts, so a run with --analysis-files still prints its
  // line when no file could be made readable.
  if (o.analysis_files) {
    std::printf("  fichiers d'analyse : %zu lisibles, %zu absents ou illisibles, sous %s\n", lib.grids.size(),
                lib.unreadable_analysis.size(), lib.share.c_str());
  }
  return 0;
}
