#include "tessera/usbexport/usb_writer.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/logging.hpp"
#include "base/nesting.hpp"
#include "base/platform_words.hpp"
#include "tessera/rekordbox/installation.hpp"
#include "tessera/rekordbox/rekordbox.hpp"
#include "tessera/usbexport/publication.hpp"
#include "tessera/usbexport/staging.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/rekordbox/onelibrary.hpp"
#include "zadidevi/rekordbox/pdb.hpp"
#include "zadidevi/rekordbox/usb.hpp"

namespace tessera::usbexport {

namespace fs = std::filesystem;
namespace pdb = zadidevi::rekordbox::pdb;

namespace {

constexpr const char* kRefusedExisting =
    "Cette destination contient déjà une bibliothèque ou un dossier audio. Choisis une clé vierge.";
constexpr const char* kRefusedRunning = "Ferme rekordbox pour exporter sa dernière version enregistrée.";
constexpr const char* kRefusedChanged = "Collection vide ou modifiée pendant la lecture. Recommence l’export.";
constexpr const char* kRefusedSmart =
    "La collection contient des playlists intelligentes. Utilise un XML à jour pour inclure leur sélection.";
constexpr const char* kRefusedKeyType = "Les playlists doivent référencer les identifiants de morceaux.";
constexpr const char* kRefusedAbsent =
    " référence(s) absente(s) de la collection. Relie les titres dans rekordbox avant cet export.";
constexpr const char* kRefusedXmlCount = "Collection vide ou identifiants dupliqués dans le XML.";
constexpr const char* kRefusedMissingAudio = " fichier(s) audio à relier sur " TESSERA_THE_COMPUTER ".";
constexpr const char* kRefusedSpace = "Espace libre insuffisant pour les fichiers audio.";
constexpr const char* kRefusedIndexes = "Les deux index USB ne restituent pas la même collection.";
constexpr const char* kRefusedEntries = "Le nombre de titres dans les playlists diffère de la collection.";
const std::string kRefusedDeep = "Collection illisible : des dossiers ou des éléments y sont imbriqués sur plus de " +
                                 std::to_string(base::nesting::kMaxDepth) + " niveaux.";

const fs::path kPdbRelative = fs::path("PIONEER") / "rekordbox" / "export.pdb";
const fs::path kPlusRelative = fs::path("PIONEER") / "rekordbox" / "exportLibrary.db";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::no_such_file_or_directory));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any entry of that name counts, a dangling link included.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::size_t entry_count(const pdb::Pdb& base) {
  std::size_t n = 0;
  for (const auto& node : base.playlists) n += node.track_ids.size();
  return n;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

struct Source {
  zadidevi::Library lib;
  std::size_t attendus = 0;
};

Source read_database(const fs::path& source) {
  for (const char* side : {"-wal", "-journal"}) {
    if (entry_exists(fs::path(source.string() + side))) throw ExportRefused(kRefusedRunning);
  }
  const auto before = tessera::rekordbox::db_signature(source);
  zadidevi::ReadArgs args;
  args.progress = [](std::string_view) {};
  Source out{zadidevi::read(zadidevi::RekordboxDb(source), std::nullopt, args), 0};
  // The copies onto the stick are made from these files: a Wine library's drive letters
  // name them only through its prefix.
  if (const auto place = tessera::rekordbox::installation_of(source); !place.drives.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, track] : out.lib.tracks) ids.push_back(id);
    for (const auto& id : ids) {
      zadidevi::Track* track = out.lib.tracks.find(id);
      if (track->file) continue;
      const fs::path file = tessera::rekordbox::track_file(track->location, place);
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) track->file = file;
    }
  }
  if (out.lib.tracks.empty() || tessera::rekordbox::db_signature(source) != before) {
    throw ExportRefused(kRefusedChanged);
  }
  for (const auto& warning : out.lib.warnings) {
    if (warning.find("intelligent playlist") != std::string::npos) throw ExportRefused(kRefusedSmart);
  }
  out.lib.playlists.walk([&](const std::vector<std::string>&, const zadidevi::Playlist& node) {
    if (node.track_ids) out.attendus += node.track_ids->size();
    return true;
  });
  return out;
}

Source read_xml(const fs::path& source) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(source.c_str());
  if (!parsed) throw std::runtime_error("XML illisible : " + source.string() + " (" + parsed.description() + ")");
  const pugi::xml_node root = doc.document_element();
  // An absent TrackID is a member of the set too: entries without "Key" then match it.
  std::set<std::optional<std::string>> pistes;
  std::size_t collection = 0;
  for (const pugi::xml_node track : root.child("COLLECTION").children("TRACK")) {
    const pugi::xml_attribute id = track.attribute("TrackID");
    pistes.insert(id ? std::optional<std::string>(id.value()) : std::nullopt);
    ++collection;
  }
  for (const pugi::xpath_node node : root.select_nodes(".//NODE[@Type='1']")) {
    const pugi::xml_attribute key_type = node.node().attribute("KeyType");
    if (key_type && std::string_view(key_type.value()) != "0") throw ExportRefused(kRefusedKeyType);
  }
  std::size_t absents = 0;
  std::size_t entries = 0;
  for (const pugi::xpath_node entry : root.select_nodes(".//NODE/TRACK")) {
    ++entries;
    const pugi::xml_attribute key = entry.node().attribute("Key");
    if (pistes.count(key ? std::optional<std::string>(key.value()) : std::nullopt) == 0) ++absents;
  }
  if (absents != 0) throw ExportRefused(std::to_string(absents) + kRefusedAbsent);
  Source out{zadidevi::read(zadidevi::RekordboxXml(source)), entries};
  if (out.lib.tracks.empty() || out.lib.tracks.size() != collection) throw ExportRefused(kRefusedXmlCount);
  return out;
}

bool regular_file(const fs::path& path, std::uintmax_t* size) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  if (size) {
    *size = fs::file_size(path, ec);
    if (ec) return false;
  }
  return true;
}

// Refuses a root that holds a stick's top folder or an older player's one (any entry of
// that name, a dangling link included); `ours` lets through the top folders of an
// interrupted publication of ours.
void check_blank(const fs::path& racine, bool ours) {
  for (const char* name : {"PIONEER", ".PIONEER", "Contents"}) {
    if (ours && std::string_view(name) != ".PIONEER") continue;
    if (entry_exists(racine / name)) throw ExportRefused(kRefusedExisting);
  }
}

// The volume's name: the root's last component ("/Volumes/DJ KEY/" gives "DJ KEY").
std::string volume_name(const fs::path& racine) {
  fs::path name = racine.filename();
  if (name.empty()) name = racine.parent_path().filename();
  return name.string();
}

// The size of every track's audio file; refuses when any is missing.
std::uintmax_t audio_size(const zadidevi::Library& lib) {
  std::size_t absent = 0;
  std::uintmax_t total = 0;
  std::set<std::string> counted;  // one file named by two tracks goes onto the stick once
  for (const auto& [id, track] : lib.tracks) {
    std::uintmax_t size = 0;
    if (!track.file || !regular_file(*track.file, &size)) {
      ++absent;
      continue;
    }
    if (counted.insert(tessera::rekordbox::file_key(track.file->string(), {}, true)).second) total += size;
  }
  if (absent != 0) throw ExportRefused(std::to_string(absent) + kRefusedMissingAudio);
  return total;
}

// Takes our interrupted publication off the stick; refuses when a recovery took the stick
// meanwhile, or when what others put in its folders since stays there.
void remove_interrupted(const fs::path& racine, const World& world) {
  const Recovery outcome = remove_publication(racine, world);
  if (outcome == Recovery::running) throw ExportRefused(std::string(kExportRunning));
  if (outcome == Recovery::removed) {
    if (const auto left = left_in_place(racine); !left.empty()) throw ExportRefused(left_in_place_text(left));
  }
  check_blank(racine, false);
}

// The toolkit's write into `stage`, both staged indexes read back and checked against the
// source and each other, every named file checked, then the publication.
ExportSummary write_and_publish(const Source& src, const fs::path& stage, const fs::path& racine, const World& world) {
  const zadidevi::RekordboxUsbOptions options = write_options(racine);
  const zadidevi::WriteResult written = world.write_stick(src.lib, stage, options);
  const pdb::Pdb ancien = pdb::read_pdb(read_whole(stage / kPdbRelative));
  if (ancien.tracks.size() != src.lib.tracks.size()) throw ExportRefused(kRefusedIndexes);
  if (options.onelibrary == zadidevi::OneLibraryMode::ON) {
    const pdb::Pdb moderne = zadidevi::rekordbox::onelibrary::read_onelibrary(stage / kPlusRelative);
    if (moderne.tracks.size() != src.lib.tracks.size()) throw ExportRefused(kRefusedIndexes);
    if (pdb::signature(ancien) != pdb::signature(moderne)) throw ExportRefused(kRefusedIndexes);
  }
  if (entry_count(ancien) != src.attendus) throw ExportRefused(kRefusedEntries);
  check_named_files(ancien, stage);
  publier(stage, racine, world);

  ExportSummary summary;
  summary.morceaux = static_cast<std::int64_t>(ancien.tracks.size());
  summary.playlists = static_cast<std::int64_t>(src.lib.playlists.count());
  std::set<std::string> seen;
  for (const std::vector<std::string>* list : {&src.lib.warnings, &written.warnings}) {
    for (const auto& w : *list) {
      if (seen.insert(w).second) summary.warnings.push_back(w);
    }
  }
  return summary;
}

// Removes the staging folder at the end of an export; a failure there is logged, as the
// export's own outcome is decided already.
void discard_quietly(const fs::path& stage, const World& world) {
  try {
    discard_stage(stage, world);
  } catch (const std::exception& e) {
    base::logging::get("usbexport")->warn("Dossier d’export non supprimé : {} ({})", stage.string(), e.what());
  }
}

}  // namespace

bool onelibrary_enabled() { return zadidevi::rekordbox::usb::onelibrary_allowed(); }

zadidevi::RekordboxUsbOptions write_options(const fs::path& racine) {
  zadidevi::RekordboxUsbOptions options;
  // The stick must carry both indexes, when it carries the OneLibrary one, so that each
  // can be checked against the other.
  options.onelibrary = onelibrary_enabled() ? zadidevi::OneLibraryMode::ON : zadidevi::OneLibraryMode::OFF;
  // A rekordbox.xml would be made by reading the staged stick back, only to be left out.
  options.xml = false;
  options.device_name = volume_name(racine);
  return options;
}

World real_world() {
  World world;
  world.free_space = [](const fs::path& path) { return fs::space(path).available; };
  world.rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
  world.write_stick = [](const zadidevi::Library& lib, const fs::path& stage,
                         const zadidevi::RekordboxUsbOptions& options) {
    return zadidevi::write(lib, zadidevi::RekordboxUsb(stage), options);
  };
  world.process_alive = [](long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); };
  return world;
}

ExportSummary exporter(const fs::path& source, const fs::path& racine, const World& world) {
  const PublicationState publication = publication_state(racine);
  if (publication == PublicationState::running) throw ExportRefused(std::string(kExportRunning));
  // The top folders of an interrupted publication of ours are removed below, not refused.
  const bool ours = publication == PublicationState::interrupted;
  try {
    check_blank(racine, ours);
  } catch (const ExportRefused&) {
    // A stick used already may still carry what a killed export or recovery left hidden.
    remove_leftovers(racine, world);
    throw;
  }
  Source src;
  try {
    src = lower(source.extension().string()) == ".db" ? read_database(source) : read_xml(source);
  } catch (const zadidevi::NestingTooDeep&) {
    throw ExportRefused(kRefusedDeep);
  }
  const std::uintmax_t total = audio_size(src.lib);

  // What a killed export left would otherwise eat the free space counted next.
  if (ours) remove_interrupted(racine, world);
  if (!remove_leftovers(racine, world)) throw ExportRefused(std::string(kExportRunning));
  if (total >= world.free_space(racine)) throw ExportRefused(kRefusedSpace);

  const fs::path stage = create_stage(racine);
  ExportSummary summary;
  try {
    summary = write_and_publish(src, stage, racine, world);
  } catch (const std::exception&) {
    // A staging folder that a record names is the recovery's; any other goes with the export.
    if (!recorded_stage(stage)) discard_quietly(stage, world);
    throw;
  }
  discard_quietly(stage, world);
  return summary;
}

}  // namespace tessera::usbexport
