// Tag scans: the cleaner's read-only first step, from a folder tree or a list of files to
// rows of proposed names and cleaned fields.
#include <algorithm>
#include <system_error>

#include "tessera/cleaner/cleaner.hpp"
#include "base/paths.hpp"
#include "tessera/tags/tagfiles.hpp"
#include "base/text.hpp"

namespace fs = std::filesystem;

namespace tessera::tagfiles {

// The suffix keeps its dot: "a.b.mp3" gives ".mp3". A leading dot alone (".mp3") or a trailing one
// ("song.") counts as no suffix.
std::string suffix_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot));
}

bool is_audio_path(const fs::path& path) {
  std::string ext = base::text::lower(suffix_of(path.filename().string()));
  return std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), ext) != AUDIO_EXTENSIONS.end();
}

namespace {

std::string label_of(std::string_view field) {
  for (const auto& [f, label] : FIELD_LABELS)
    if (f == field) return std::string(label);
  return "";
}

std::string stem_of(const std::string& name) {
  std::string suffix = suffix_of(name);
  return name.substr(0, name.size() - suffix.size());
}

// Year and comment have rules of their own, and the remaining extra fields share the general one.
cleaner::Cleaning extra_cleaning(std::string_view field, std::string_view value) {
  if (field == "year") return cleaner::clean_year(value);
  if (field == "comment") return cleaner::clean_comment(value);
  return cleaner::clean_field(value);
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  // Code-point order of UTF-8 texts is their byte order.
  std::sort(names.begin(), names.end());
  return names;
}

// Depth first, a folder's own files before its subfolders; links to folders not entered,
// only regular files (or links to them) taken.
void walk(const fs::path& folder, std::vector<fs::path>& out) {
  // Names are collected first and sorted later, because the system lists a folder in no fixed
  // order and the scan's rows should come out the same each time.
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened is passed over, so that one of them does not stop the whole
  // scan.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // A link back to a parent folder would otherwise make the recursion endless.
      if (!it->is_symlink(type_ec)) folders.push_back(name);
    } else if (it->is_regular_file(type_ec)) {
      // A FIFO or device named like audio is left out: reading one may wait forever.
      files.push_back(name);
    }
  }
  for (const auto& name : sorted_names(files)) {
    // Hidden files are left out, as are hidden folders below.
    if (name.empty() || name.front() == '.') continue;
    if (is_audio_path(fs::path(name))) out.push_back(folder / name);
  }
  for (const auto& name : sorted_names(folders)) {
    if (name.empty() || name.front() == '.') continue;
    walk(folder / name, out);
  }
}

std::string relative_folder(const fs::path& file, const fs::path& root) {
  // Works on the path texts without touching the disk. With root "/m", "/m/a/b/x.mp3" gives "a/b"
  // and "/m/x.mp3" gives ".".
  fs::path rel = file.parent_path().lexically_relative(root);
  if (rel.empty() || rel == ".") return ".";
  std::string out;
  for (const auto& part : rel) {
    if (!out.empty()) out += "/";
    out += part.string();
  }
  return out;
}

ScanRow describe(const fs::path& path, const fs::path& root) {
  ScanRow row;
  row.path = path.string();
  row.name = path.filename().string();
  row.folder = relative_folder(path, root);
  try {
    row.fields = read_fields(path);
  } catch (const TagError& e) {
    row.fields = Fields();
    // A file that cannot be read still gets a row, with empty fields and the error text. Filling
    // in each name keeps the at() calls below from throwing.
    for (auto f : FIELDS) row.fields.insert_or_assign(std::string(f), "");
    row.error = e.what();
  }
  row.artist = row.fields.at("artist");
  row.title = row.fields.at("title");

  // The file name without its suffix goes in as well, so a row with empty tags still has something
  // to draw a proposal from.
  cleaner::Proposal proposal = cleaner::propose(row.artist, row.title, stem_of(row.name));
  row.new_artist = proposal.artist;
  row.new_title = proposal.title;
  row.doubtful = proposal.doubtful;
  // The suffix is lowered, so "Song.MP3" can count as changed for its suffix alone.
  row.new_name = cleaner::file_name_for(proposal.artist, proposal.title, base::text::lower(suffix_of(row.name)));
  if (row.new_name.empty()) row.new_name = row.name;

  row.new_fields.insert_or_assign("artist", proposal.artist);
  row.new_fields.insert_or_assign("title", proposal.title);
  // One "name" entry covers artist, title and file name together, and it is added even if only one
  // of them differs.
  if (proposal.artist != row.artist || proposal.title != row.title || row.new_name != row.name)
    row.details.push_back({"name", label_of("name"), row.name, row.new_name, proposal.notes});
  for (auto field : EXTRA_FIELDS) {
    const std::string& old_value = row.fields.at(field);
    cleaner::Cleaning cleaning = extra_cleaning(field, old_value);
    // The proposed value is stored even when it equals the old one, while a detail is added only
    // for a real difference.
    row.new_fields.insert_or_assign(std::string(field), cleaning.value);
    if (cleaning.value != old_value)
      row.details.push_back({std::string(field), label_of(field), old_value, cleaning.value, cleaning.notes});
  }
  row.changed = !row.details.empty();
  return row;
}

fs::path expand_home(const std::string& entry) {
  if (entry == "~") return base::paths::home();
  // substr(2) drops the slash too, because joining a path that starts with "/" would discard the
  // home folder. "~/Music" becomes "Music" under home, and forms such as "~name" are left as they
  // are.
  if (entry.rfind("~/", 0) == 0) return base::paths::home() / entry.substr(2);
  return fs::path(entry);
}

}  // namespace

std::vector<ScanRow> scan_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  walk(folder, files);
  // The cut comes after the full walk and keeps the first files in walk order.
  if (files.size() > MAX_FILES) files.resize(MAX_FILES);
  std::vector<ScanRow> rows;
  rows.reserve(files.size());
  for (const auto& file : files) rows.push_back(describe(file, folder));
  return rows;
}

std::vector<ScanRow> scan_files(const std::vector<std::string>& paths) {
  // The limit counts entries given, not rows made, so entries skipped below use it up too.
  std::size_t count = std::min(paths.size(), MAX_FILES);
  std::vector<ScanRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    fs::path path = expand_home(paths[i]);
    std::error_code ec;
    // Missing files, folders and names without an audio suffix are skipped without an error row.
    if (!fs::is_regular_file(path, ec) || !is_audio_path(path)) continue;
    // Each file's own parent serves as root, so the folder column shows ".".
    rows.push_back(describe(path, path.parent_path()));
  }
  return rows;
}

}  // namespace tessera::tagfiles
