/*
 * Reads, writes and opens DJ libraries of several formats by picking the format's function from
 * the installed hooks. read() loads a library, then simplifies its grids and resolves its files in
 * the same way for each format. write() refuses early, merges with what the target holds, turns
 * local files into the locations the target application sees, then hands a WriteJob to the writer
 * of the target's kind, which makes its backups before it replaces anything. The location map is
 * shared state: a writer that moves tracks must add them to it before its hook resolves locations.
 */
#include "zadidevi/api.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/local_time.hpp"
#include "base/secure_random.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "zadidevi/detect.hpp"
#include "zadidevi/devices.hpp"
#include "zadidevi/errors.hpp"
#include "zadidevi/grid.hpp"
#include "zadidevi/processes.hpp"

namespace zadidevi {

namespace fs = std::filesystem;

namespace {

using base::fsutil::is_file;

using base::fsutil::is_folder;

// How long the Mixxx database's connections wait for a lock held elsewhere.
constexpr int kMixxxBusyMs = 5000;

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 would be where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

[[noreturn]] void unavailable(const char* what, Format format) {
  throw FormatUnavailable(std::string("no ") + what + " for " + std::string(to_string(format)) +
                          " libraries is available in this build");
}

// Ids in map order, so that tracks can be changed in place while walking them.
std::vector<std::string> track_ids(const Library& library) {
  std::vector<std::string> ids;
  ids.reserve(library.tracks.size());
  for (const auto& [id, track] : library.tracks) ids.push_back(id);
  return ids;
}

fs::path xml_file_of(const fs::path& target) {
  // The extension is compared without regard to case, so "/m/Lib.XML" is the file itself, while
  // "/m" is taken as a folder and gives "/m/rekordbox.xml".
  return lower_ascii(target.extension().string()) == ".xml" ? target : target / "rekordbox.xml";
}

fs::path mixxx_file_of(const fs::path& target) {
  // Unlike the XML case, this comparison is exact: only a lower-case ".sqlite" marks the path as
  // the database itself, and any other path is taken as its folder.
  return target.extension() == ".sqlite" ? target : target / kMixxxDatabase;
}

const char* options_name(const WriteOptions& options) {
  // The numbers are positions in the WriteOptions variant, so reordering its alternatives needs
  // the same change here, or error messages would name the wrong record.
  switch (options.index()) {
    case 1:
      return "MixxxOptions";
    case 2:
      return "SeratoOptions";
    case 3:
      return "RekordboxXmlOptions";
    case 4:
      return "RekordboxUsbOptions";
    default:
      return "no options";
  }
}

// The options record of the target's kind: the one given, or its defaults when none.
template <class Options>
Options options_for(const WriteOptions& options, const char* expected) {
  if (std::holds_alternative<std::monostate>(options)) return Options{};
  if (const auto* o = std::get_if<Options>(&options)) return *o;
  // A record of another kind is an error rather than being ignored: SeratoOptions given for a
  // Mixxx target reports "this target takes MixxxOptions, not SeratoOptions".
  throw TypeError(std::string("this target takes ") + expected + ", not " + options_name(options));
}

// The location map of one write: stored location -> local file, the later track winning.
struct LocationMap {
  // An entry may hold no file. That records a track whose file is unknown, and resolve() then
  // treats it like a location that was never added.
  std::unordered_map<std::string, std::optional<fs::path>> files;

  void add(const Library& library) {
    // Adding the same library again after its tracks were moved enters the new locations and
    // leaves the old ones in place, so both still resolve.
    for (const auto& [id, track] : library.tracks) files.insert_or_assign(track.location, track.file);
  }

  std::optional<fs::path> resolve(const std::string& location) const {
    auto it = files.find(location);
    if (it != files.end() && it->second) return it->second;  // recorded: trusted as it stands
    // Without a recorded file, the location counts only when it is itself the path of a file on
    // this machine.
    if (is_file(fs::path(location))) return fs::path(location);
    return std::nullopt;
  }
};

// Copies a file or a folder tree to `to`, keeping permission bits and modification times,
// as a backup must show the state it saved. `to` does not exist, or is the empty place
// claimed for it (`claimed`).
void copy_preserving(const fs::path& from, const fs::path& to, bool claimed = false) {
  if (fs::is_directory(from)) {
    // Only the top level can be claimed beforehand. The recursive calls leave `claimed` false, so
    // each folder further down is created here.
    if (!claimed) fs::create_directory(to);
    for (const auto& entry : fs::directory_iterator(from))
      copy_preserving(entry.path(), to / entry.path().filename());
    // Permissions and time are set after the entries are copied: a read-only folder would refuse
    // its own contents, and each new entry would change the folder's modification time.
    fs::permissions(to, fs::status(from).permissions());
    fs::last_write_time(to, fs::last_write_time(from));
    return;
  }
  // A claimed file already exists, empty, so overwriting has to be allowed for it. For an
  // unclaimed one, copy_file fails if the destination exists.
  fs::copy_file(from, to, claimed ? fs::copy_options::overwrite_existing : fs::copy_options::none);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

// A writer's temporary folder: kTempPrefix + its process's mark + "." + random digits.
constexpr std::string_view kTempPrefix = ".zadidevi-tmp-";
// make_temp_dir() cuts its random part to this length and temp_dir_writer() demands exactly it, so
// the two must agree or abandoned folders are no longer recognised.
constexpr std::size_t kTempRandomDigits = 12;

// Gives the mark of the process that made the folder, or nullopt for whatever doesn't have the
// exact shape of a writer's folder. Links are ruled out separately because is_directory() follows
// them, so a link to a folder would otherwise pass.
std::optional<base::leftovers::Writer> temp_dir_writer(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  if (!name.starts_with(kTempPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(kTempPrefix.size());
  // The split is at the last dot, so dots inside the mark do no harm. For
  // ".zadidevi-tmp-M.0123456789ab" the rest is 14 characters long with its dot at 1, and 14 - 1 -
  // 1 gives the 12 digits required.
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || rest.size() - dot - 1 != kTempRandomDigits) return std::nullopt;
  for (const char c : rest.substr(dot + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return base::leftovers::parse_mark(rest.substr(0, dot));
}

// A fresh folder for a writer's output beside the file it will replace, after the removal
// of those that writers killed midway left there.
fs::path make_temp_dir(const fs::path& folder, const base::leftovers::World& world) {
  base::leftovers::remove_ended(folder, temp_dir_writer, world);
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = folder / (std::string(kTempPrefix) + base::leftovers::own_mark() + "." +
                                   base::secure_random::uuid4_hex().substr(0, kTempRandomDigits));
    std::error_code ec;
    // A folder that already has this name gives false with `ec` clear, and the loop tries another
    // random name. A real error throws at once, and the tenth taken name (attempt 9) throws too.
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec || attempt > 8) throw fs::filesystem_error("cannot create a temporary folder", candidate, ec);
  }
}

// A copy of the live Mixxx database beside it, made by SQLite's online backup so that what
// its -wal file holds is in the copy. Never overwrites: a taken name gives the next one.
fs::path backup_database(const fs::path& db_file, const std::string& stamp_text) {
  // The claim leaves an empty file under the chosen name. SQLite opens a zero-length file as a
  // new, empty database, so the backup can be written straight into it.
  const fs::path copy = safeguards::claim_backup(db_file, stamp_text, safeguards::BackupKind::FILE);
  std::error_code ec;
  try {
    base::sql::Database source =
        base::sql::Database::open(base::sql::Database::file_uri(db_file, "mode=ro"), base::sql::OpenMode::kReadOnly);
    source.busy_timeout(kMixxxBusyMs);
    base::sql::Database target = base::sql::Database::open(copy.string(), base::sql::OpenMode::kReadWriteCreate);
    base::sql::backup(source, target);
  } catch (...) {
    // The claimed file must not stay behind as an empty or partial backup. Passing `ec` keeps a
    // failing removal from hiding the error being rethrown.
    fs::remove(copy, ec);
    throw;
  }
  return copy;
}

// Moves what the live database's -wal file holds into it and removes the -wal and -shm
// files, so that the file replacing it finds no stale log beside it.
void settle_live_database(const fs::path& db_file) {
  {
    // The inner block closes this connection before the side files are removed below; they must
    // not be deleted while it still uses them.
    base::sql::Database live = base::sql::Database::open(db_file.string(), base::sql::OpenMode::kReadWrite);
    live.busy_timeout(kMixxxBusyMs);
    const auto result = live.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!result.empty() && result[0][0] != base::sql::Value(std::int64_t{0}))
      throw base::sql::Error(5, 5, "could not checkpoint " + db_file.string() + ": the database is busy");
  }
  for (const char* side : {"-wal", "-shm"}) {
    const fs::path file = db_file.parent_path() / (db_file.filename().string() + side);
    std::error_code ec;
    // After a truncating checkpoint the -wal file is empty or gone. One with content holds changes
    // that may not be in the database, so it stops the write instead of being deleted. The -shm
    // file is only an index that SQLite can rebuild, so its size doesn't matter.
    if (fs::exists(file, ec) && fs::file_size(file, ec) > 0 && std::string_view(side) == "-wal")
      throw base::sql::Error(5, 5, "could not empty " + file.string());
    fs::remove(file, ec);
  }
}

// The Mixxx writer works in a private folder beside the database; its file reaches
// `db_file` by one rename, so a failed write leaves no half-built database and an
// existing one as it was.
MixxxWriteResult write_mixxx_via_temp(const FormatHooks& hooks, const Library& working, const fs::path& db_file,
                                      const MixxxWriteOptions& options, const Resolver& resolve,
                                      const Progress& progress, bool replacing,
                                      const base::leftovers::World& world) {
  // The folder is made beside the database so that both are on one file system, where a rename
  // replaces the old file in a single step.
  const fs::path temp = make_temp_dir(base::fsutil::parent_folder(db_file), world);
  MixxxWriteResult result;
  try {
    result = hooks.write_mixxx(working, temp, options, resolve, progress);
    // The live database is settled only after the writer has succeeded and just before the rename,
    // so a writer that fails leaves the database and its log untouched.
    if (replacing) settle_live_database(db_file);
    fs::rename(temp / kMixxxDatabase, db_file);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(temp, ec);
    throw;
  }
  fs::remove_all(temp);
  // The temporary folder is gone by now, so the final path replaces whatever list of files the
  // writer returned.
  result.files = {db_file};
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------

namespace safeguards {

// The fields run from year to second, so backups of one file sort by age. The precision is one
// second, which is why claim_backup() has to number its names.
std::string stamp(std::chrono::system_clock::time_point at) { return base::local_time::format(at, "%Y%m%d-%H%M%S"); }

// Reserves a backup name by creating an empty file or folder there, so that looking for a free
// name and taking it are one step and two processes can't get the same one. With stamp S, "a.db"
// gives "a.db.zadidevi-S", then "a.db.zadidevi-S-2", then "-3", up to kMaxSameSecondBackups. The
// caller owns the result and must remove it if filling it fails.
fs::path claim_backup(const fs::path& path, const std::string& stamp_text, BackupKind kind) {
  const std::string base = path.filename().string() + ".zadidevi-" + stamp_text;
  for (int n = 1; n <= kMaxSameSecondBackups; ++n) {
    const fs::path candidate = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    if (kind == BackupKind::FOLDER) {
      if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    } else {
      const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return candidate;
      }
    }
    // Only a taken name (a dangling link takes it too) moves on to the next one.
    if (errno != EEXIST) {
      throw fs::filesystem_error("cannot make the backup", path, candidate,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  throw fs::filesystem_error("no free backup name left within the second", path,
                             std::make_error_code(std::errc::file_exists));
}

// Gives nullopt when there is nothing to save, so callers can tell a first write from a
// replacement and report a backup only when one was made.
std::optional<fs::path> backup(const fs::path& path, const std::string& stamp_text) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;  // a dangling link counts as nothing
  const fs::path copy =
      claim_backup(path, stamp_text, fs::is_directory(path) ? BackupKind::FOLDER : BackupKind::FILE);
  try {
    copy_preserving(path, copy, true);
  } catch (...) {
    fs::remove_all(copy, ec);  // a half-made copy is no backup
    throw;
  }
  return copy;
}

// Decides whether write() has something to merge with. Only the presence of files is checked, not
// whether they can be read, and a kind without a case here counts as having no library.
bool has_library(const Source& target) {
  const fs::path& path = path_of(target);
  switch (format_of(target)) {
    case Format::REKORDBOX_USB:
      for (auto folder : kStickFolders)
        for (auto db : kStickDatabases)
          if (is_file(path / folder / kRekordboxFolder / db)) return true;
      return false;
    case Format::SERATO:
      // The target may be the Serato folder itself or the folder that holds it, so the database is
      // looked for in both places.
      return is_file(path / DATABASE_FILE) || is_file(path / kSeratoFolder / DATABASE_FILE);
    case Format::MIXXX:
      return is_file(mixxx_file_of(path));
    case Format::REKORDBOX_XML:
      return is_file(xml_file_of(path));
    default:
      return false;
  }
}

// A library of the target's own format is accepted, since rewriting it is the normal case, and a
// folder that doesn't exist yet passes. The set lists each other format once, in sorted order,
// however many of its libraries were found.
void refuse_second_library(const fs::path& folder, const Source& target) {
  if (!is_folder(folder)) return;
  std::set<std::string> others;
  for (const auto& found : devices::libraries(folder)) {
    const std::string* format = found.find("format");
    if (format && *format != to_string(format_of(target))) others.insert(*format);
  }
  if (others.empty()) return;
  std::string names;
  for (const auto& n : others) names += (names.empty() ? "" : ", ") + n;
  throw InvalidValue(folder.string() + " already has a " + names +
                     " library; putting a second library on a drive can break the first.");
}

fs::path stick_xml(const fs::path& root, const RekordboxUsbOptions& options, const Progress& progress,
                   const FormatHooks& hooks) {
  if (!hooks.read_rekordbox_usb) unavailable("reader", Format::REKORDBOX_USB);
  if (!hooks.write_rekordbox_xml) unavailable("writer", Format::REKORDBOX_XML);
  progress("Writing rekordbox.xml for importing into rekordbox");
  const fs::path stick_root = find_stick_root(root);
  // The stick is read back rather than using the library in memory, so the XML describes the
  // tracks as they are stored on the stick.
  Library library = hooks.read_rekordbox_usb(stick_root, progress);
  std::string seen_root = base::text::strip(options.xml_root);
  if (seen_root.empty()) seen_root = stick_root.string();
  // Locations start at the place where the stick is mounted here; the rule swaps that for the root
  // under which the importing machine sees it. A blank xml_root maps the root to itself.
  const RuleList rule{{stick_root.string(), seen_root}};
  for (const auto& id : track_ids(library)) {
    Track* t = library.tracks.find(id);
    t->location = apply_rules(t->location, rule);
  }
  const fs::path xml = stick_root / "rekordbox.xml";
  RekordboxWriteOptions xml_options;
  xml_options.key_notation = KeyNotation::CAMELOT;
  hooks.write_rekordbox_xml(library, xml, xml_options);  // its warnings are not passed on
  return xml;
}

// Copies onto the drive those tracks whose files lie elsewhere, and points each track at its copy.
// The caller must then add the library to its location map, as the new locations are unknown
// there.
void place_on_drive(Library& library, const fs::path& root, std::vector<std::string>& warnings,
                    const FormatHooks& hooks) {
  const std::string root_text = local_path(root.string()).string();
  std::int64_t copied = 0;
  for (const auto& id : track_ids(library)) {
    Track* t = library.tracks.find(id);
    if (!t->file) continue;
    if (stick_path(*t->file, root)) continue;
    // The copier is asked for only when a track needs it, so a library that is already wholly on
    // the drive can be written without one.
    if (!hooks.copy_to_stick) unavailable("track copier", Format::REKORDBOX_USB);
    const auto [relative, really] = hooks.copy_to_stick(*t->file, *t, root);
    // The two parts are joined without a separator, so the relative path has to start with one:
    // "/mnt/d" and "/Music/a.mp3" give "/mnt/d/Music/a.mp3".
    t->location = root_text + relative;
    t->file = fs::path(t->location);
    // A track for which the copier reports no real copy still gets its new location, but isn't
    // counted in the message.
    if (really) ++copied;
  }
  if (copied > 0) warnings.push_back("Copied " + std::to_string(copied) + " track(s) onto " + root_text + ".");
}

}  // namespace safeguards

// ---------------------------------------------------------------------------------------
// One writer per target kind, called by write() once the library is merged and its
// locations mapped.

namespace {

// What write() hands each writer: the merged library (tracks may still be placed on a
// drive, then added to `locations`), the resolver over `locations`, the backups' stamp,
// the target and the result being built.
struct WriteJob {
  // Most members are references into write()'s arguments and locals, so a job must not outlive
  // that call. They also let a writer change the library, the map and the result through a const
  // job. The single stamp gives the backups of one write the same suffix.
  const FormatHooks& hooks;
  Library& working;
  LocationMap& locations;
  const Resolver& resolve;
  const Progress& progress;
  std::string stamp;
  const Source& target;
  const fs::path& path;
  WriteResult& result;
  const SystemFacts& facts;
  const base::leftovers::World& leftovers;
};

template <class T>
void append(std::vector<T>& to, const std::vector<T>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// FormatUnavailable when the kind's writer is not installed; InvalidValue for rekordbox's
// own database, which is edited in place, never replaced.
void refuse_unwritable(Format kind, const FormatHooks& hooks) {
  if (kind == Format::REKORDBOX_DB)
    throw InvalidValue("write() can't replace Rekordbox's own library; use open() to edit it in place");
  switch (kind) {
    case Format::REKORDBOX_XML:
      if (!hooks.write_rekordbox_xml) unavailable("writer", kind);
      break;
    case Format::REKORDBOX_USB:
      if (!hooks.write_rekordbox_usb) unavailable("writer", kind);
      break;
    case Format::SERATO:
      if (!hooks.write_serato) unavailable("writer", kind);
      break;
    case Format::MIXXX:
      if (!hooks.write_mixxx) unavailable("writer", kind);
      break;
    default:
      break;
  }
}

void write_to_xml(const WriteJob& job, const RekordboxXmlOptions& xml_options) {
  const fs::path xml = xml_file_of(job.path);
  fs::create_directories(base::fsutil::parent_folder(xml));
  // The backup has to come first, because the hook writes to the same path. On a first write there
  // is nothing to save and no message.
  if (auto copy = safeguards::backup(xml, job.stamp))
    job.result.warnings.push_back("Backed up the previous file to " + copy->filename().string() + ".");
  XmlWriteResult written = job.hooks.write_rekordbox_xml(job.working, xml, xml_options);
  append(job.result.files, written.files);
  append(job.result.warnings, written.warnings);
}

void write_to_stick(const WriteJob& job, const RekordboxUsbOptions& usb) {
  // stick_xml() needs both hooks at the very end. Checking them here makes a lacking one fail
  // before the stick is changed.
  if (usb.xml && !job.hooks.read_rekordbox_usb) unavailable("reader", Format::REKORDBOX_USB);
  if (usb.xml && !job.hooks.write_rekordbox_xml) unavailable("writer", Format::REKORDBOX_XML);
  safeguards::refuse_second_library(job.path, job.target);
  UsbWriteOptions stick;
  stick.copy_missing = usb.copy_missing;
  stick.waveforms = usb.waveforms;
  stick.device_name = usb.device_name;
  stick.transcode = usb.transcode;
  stick.onelibrary = usb.onelibrary;
  UsbWriteResult written = job.hooks.write_rekordbox_usb(job.working, job.path, stick, job.resolve, job.progress);
  append(job.result.files, written.files);
  // The counts go in front of the warnings already collected from the library, so the outcome is
  // read first.
  job.result.warnings.insert(
      job.result.warnings.begin(),
      std::to_string(written.tracks) + " track(s) on the stick: " + std::to_string(written.copied) + " copied, " +
          std::to_string(written.transcoded) + " converted to MP3; waveforms " + std::to_string(written.reused) +
          " reused, " + std::to_string(written.measured) + " measured, " + std::to_string(written.placeholders) +
          " placeholders.");
  append(job.result.warnings, written.warnings);
  // This must come last, since stick_xml() reads the library that the writer has just put on the
  // stick.
  if (usb.xml) job.result.files.push_back(safeguards::stick_xml(job.path, usb, job.progress, job.hooks));
}

void write_to_serato(const WriteJob& job, const SeratoOptions& serato) {
  // Serato DJ rewrites its database while it runs: nothing is backed up or written then.
  if (processes::serato_running(job.facts)) throw SeratoRunning("close Serato before writing its library");
  fs::path dir;
  try {
    dir = find_serato_dir(job.path);
  } catch (const NotFound&) {
    // No Serato folder exists yet, so its place is chosen: the path itself if it already carries
    // the folder's name, otherwise a folder of that name inside it.
    dir = job.path.filename() == kSeratoFolder ? job.path : job.path / kSeratoFolder;
  }
  std::optional<fs::path> base = serato.base;
  const fs::path database = dir / DATABASE_FILE;
  std::error_code ec;
  if (fs::exists(database, ec)) {
    // The crates are saved along with the database, as the two belong together. A crate folder
    // that doesn't exist is skipped without a message.
    for (const fs::path& item : {database, dir / CRATE_DIR})
      if (auto copy = safeguards::backup(item, job.stamp))
        job.result.warnings.push_back("Backed up " + item.filename().string() + " to " + copy->filename().string() +
                                      ".");
    // A database found at the target takes the place of the base given in the options, which
    // therefore counts only for a new library.
    base = database;
  }
  const std::string& target_root = std::get<Serato>(job.target).volume_root();
  const std::string volume_root = target_root.empty() ? "/" : target_root;
  const fs::path drive = local_path(volume_root);
  // True when the volume is the root of the file system, such as "/". Every local path lies below
  // that, so there is no separate drive to copy tracks onto.
  const bool fs_root = drive.string() == drive.root_path().string();
  if (serato.copy_missing && is_folder(drive) && !fs_root) {
    safeguards::refuse_second_library(drive, job.target);
    safeguards::place_on_drive(job.working, drive, job.result.warnings, job.hooks);
    // place_on_drive() has changed locations, and the resolver handed to the writer reads this
    // same map, so they must be entered before the writer runs.
    job.locations.add(job.working);
  }
  SeratoWriteOptions writer;
  writer.volume_root = volume_root;
  writer.key_notation = serato.key_notation;
  writer.write_file_tags = serato.file_tags;
  writer.max_hot_cues = serato.max_hot_cues;
  writer.memory_cues_to_hot_cues = serato.memory_cues_to_hot_cues;
  writer.replace_marks = serato.replace_marks;
  writer.base_database = base;
  // The hook gets the folder that contains the Serato folder, not the Serato folder itself.
  SeratoWriteResult written = job.hooks.write_serato(job.working, base::fsutil::parent_folder(dir), writer, job.resolve,
                                                     job.progress, job.facts);
  append(job.result.files, written.files);
  append(job.result.warnings, written.warnings);
  if (serato.file_tags)
    job.result.warnings.insert(job.result.warnings.begin(),
                               "Serato tags written to " + std::to_string(written.tags_written) + " audio file(s).");
}

void write_to_mixxx(const WriteJob& job, const MixxxOptions& mixxx) {
  const fs::path db_file = mixxx_file_of(job.path);
  MixxxWriteOptions writer;
  writer.mp3_decoder = std::get<Mixxx>(job.target).mp3_decoder();
  writer.base_database = mixxx.base;
  writer.playlists_as_crates = mixxx.playlists_as_crates;
  writer.overwrite_existing = mixxx.overwrite_existing;
  writer.memory_cues_to_hot_cues = mixxx.memory_cues_to_hot_cues;
  writer.key_notation = mixxx.key_notation;
  MixxxWriteResult written;
  std::error_code ec;
  if (fs::exists(db_file, ec)) {
    if (processes::mixxx_running(job.facts)) throw MixxxRunning("close Mixxx before saving changes to its library");
    const fs::path copy = backup_database(db_file, job.stamp);
    job.result.warnings.push_back("Backed up " + db_file.filename().string() + " to " + copy.filename().string() +
                                  ".");
    // The new file is built from the live database, which here overrides mixxx.base, and then
    // replaces it. The backup above is made first, so the old state can be recovered.
    writer.base_database = db_file;
    writer.replace_playlists = true;
    written = write_mixxx_via_temp(job.hooks, job.working, db_file, writer, job.resolve, job.progress, true,
                                   job.leftovers);
  } else {
    fs::create_directories(base::fsutil::parent_folder(db_file));
    // With `replacing` false there is no live database to settle, and the finished file is simply
    // renamed into place.
    written = write_mixxx_via_temp(job.hooks, job.working, db_file, writer, job.resolve, job.progress, false,
                                   job.leftovers);
  }
  append(job.result.files, written.files);
  append(job.result.warnings, written.warnings);
}

}  // namespace

// ---------------------------------------------------------------------------------------

Library read(const Source& source, const std::optional<PathMap>& paths, const ReadArgs& args) {
  const PathMap map = paths ? *paths : PathMap();
  // The resolver refers to the local `map`, so it is valid only until read() returns.
  const Resolver resolve = [&map](const std::string& location) { return map.find(location); };
  const FormatHooks hooks = format_hooks();
  const fs::path& path = path_of(source);

  Library library;
  switch (format_of(source)) {
    case Format::MIXXX: {
      if (!hooks.read_mixxx) unavailable("reader", Format::MIXXX);
      MixxxReadOptions options;
      options.mp3_decoder = std::get<Mixxx>(source).mp3_decoder();
      library = hooks.read_mixxx(path, options, resolve, args.progress);
      break;
    }
    case Format::REKORDBOX_XML:
      if (!hooks.read_rekordbox_xml) unavailable("reader", Format::REKORDBOX_XML);
      library = hooks.read_rekordbox_xml(path);
      break;
    case Format::REKORDBOX_DB:
      if (!hooks.read_rekordbox_db) unavailable("reader", Format::REKORDBOX_DB);
      library = hooks.read_rekordbox_db(path, args.progress, args.file_tags);
      break;
    case Format::REKORDBOX_USB:
      if (!hooks.read_rekordbox_usb) unavailable("reader", Format::REKORDBOX_USB);
      library = hooks.read_rekordbox_usb(path, args.progress);
      break;
    case Format::SERATO: {
      if (!hooks.read_serato) unavailable("reader", Format::SERATO);
      SeratoReadOptions options;
      options.volume_root = std::get<Serato>(source).volume_root();
      options.read_file_tags = args.file_tags;
      library = hooks.read_serato(path, options, resolve, args.progress);
      break;
    }
  }

  for (const auto& id : track_ids(library)) {
    Track* t = library.tracks.find(id);
    t->grid = grid::simplify(t->grid);
    // The file is always worked out from the stored location through the path map, replacing
    // whatever the reader had set. It stays empty when the map finds nothing.
    t->file = resolve(t->location);
  }
  return library;
}

WriteResult write(const Library& library, const Source& target, const WriteOptions& options,
                  const std::optional<PathMap>& paths, const WriteArgs& args) {
  const PathMap map = paths ? *paths : PathMap();
  const FormatHooks hooks = format_hooks();
  const Progress& progress = args.progress;
  const Format kind = format_of(target);

  // Refusals come before anything is read, backed up or written.
  refuse_unwritable(kind, hooks);

  // Merge with what the target already holds.
  std::optional<Library> merged;
  if (args.merge && safeguards::has_library(target)) {
    progress("Reading what's there already");
    ReadArgs read_args;
    read_args.progress = progress;
    // The same path map is used for the existing library, so its tracks and the given ones get
    // their local files by the same rules before they are merged.
    merged = read(target, map, read_args).merged(library);
  }

  // From here on a copy or the merged library is changed; the caller's library stays as it was.
  Library working = merged ? std::move(*merged) : library;
  for (const auto& id : track_ids(working)) {
    Track* t = working.tracks.find(id);
    // The reverse of what read() does: the local file is turned back into the location the target
    // application uses. This must precede filling the location map, whose keys are these
    // locations. A track without a file keeps its location.
    if (t->file) t->location = map.to_app(*t->file);
  }
  auto locations = std::make_shared<LocationMap>();
  locations->add(working);
  // The lambda shares ownership of the map, so the resolver stays valid even if a copy of it
  // outlives this call.
  const Resolver resolve = [locations](const std::string& location) { return locations->resolve(location); };

  WriteResult result;
  result.warnings = working.warnings;
  const WriteJob job{hooks, working, *locations, resolve, progress, safeguards::stamp(args.clock()),
                     target, path_of(target), result, args.facts ? *args.facts : system_facts(),
                     args.leftovers ? *args.leftovers : base::leftovers::real_world()};
  // options_for() runs before the writer it is an argument of, so a record of the wrong kind
  // throws before a backup or an output file is made.
  switch (kind) {
    case Format::REKORDBOX_XML:
      write_to_xml(job, options_for<RekordboxXmlOptions>(options, "RekordboxXmlOptions"));
      break;
    case Format::REKORDBOX_USB:
      write_to_stick(job, options_for<RekordboxUsbOptions>(options, "RekordboxUsbOptions"));
      break;
    case Format::SERATO:
      write_to_serato(job, options_for<SeratoOptions>(options, "SeratoOptions"));
      break;
    case Format::MIXXX:
      write_to_mixxx(job, options_for<MixxxOptions>(options, "MixxxOptions"));
      break;
    default:
      break;
  }

  std::int64_t missing = 0;
  // Counted after the writer has run, so tracks it has just copied to the drive count under their
  // new locations.
  for (const auto& [id, track] : working.tracks)
    if (!resolve(track.location)) ++missing;
  if (missing > 0 && kind != Format::REKORDBOX_XML)
    result.warnings.push_back(std::to_string(missing) + " of " + std::to_string(working.tracks.size()) +
                              " track file(s) were not found on this machine.");
  result.summary = working.summary();
  return result;
}

// Gives the caller an editor that it owns, for the formats that are changed in place. Rekordbox's
// own database can be opened here though write() refuses it, while the XML and USB formats can be
// written but not opened.
std::unique_ptr<Editor> open(const Source& source, const std::optional<PathMap>& paths, const OpenArgs& args) {
  const PathMap map = paths ? *paths : PathMap();
  const FormatHooks hooks = format_hooks();
  const fs::path& path = path_of(source);
  switch (format_of(source)) {
    case Format::REKORDBOX_DB:
      if (!hooks.open_rekordbox) unavailable("editor", Format::REKORDBOX_DB);
      return hooks.open_rekordbox(path, map, args.facts);
    case Format::SERATO:
      if (!hooks.open_serato) unavailable("editor", Format::SERATO);
      return hooks.open_serato(path, std::get<Serato>(source).volume_root(), map, args.facts);
    case Format::MIXXX:
      if (!hooks.open_mixxx) unavailable("editor", Format::MIXXX);
      return hooks.open_mixxx(path, map, args.facts);
    default:
      throw InvalidValue(std::string(to_string(format_of(source))) +
                         " libraries are written whole with write(), not opened");
  }
}

}  // namespace zadidevi
