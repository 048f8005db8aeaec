/*
 * Tests a given path against the fixed library names and reports the hits as small maps.
 * detect_libraries cleans the path, then sends a file to detect_file, which judges it alone, while
 * anything else is probed as a folder in a fixed order, with xml_entries as the fallback. Entries
 * are built by entry, stick and serato, which keep the key order the same. is_hidden stands apart
 * and works on path components only.
 */
#include "zadidevi/detect.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/fsutil.hpp"
#include "zadidevi/model.hpp"
#include "zadidevi/paths.hpp"

namespace zadidevi {

namespace fs = std::filesystem;

namespace {

// Paths are read as a Path object reads them: repeated separators, a trailing one and
// "." components do not count.
fs::path clean(const fs::path& p) { return local_path(p.string()); }

// `base` / `name`, where "." as base adds nothing (a Path joined to "." drops it).
fs::path join(const fs::path& base, std::string_view name) { return base == "." ? fs::path(name) : base / name; }

using base::fsutil::is_file;

LibraryEntry entry(Format format, const fs::path& path) {
  LibraryEntry e;
  e.emplace("format", std::string(to_string(format)));
  e.emplace("path", path.string());
  return e;
}

LibraryEntry stick(const fs::path& root) { return entry(Format::REKORDBOX_USB, root); }

// The folder may be "_Serato_" or another folder that holds the database directly:
// "/media/usb/_Serato_" gives the drive "/media/usb", while "/media/usb/old" is taken as its own
// drive.
LibraryEntry serato(const fs::path& folder) {
  fs::path drive = folder.filename() == kSeratoFolder ? folder.parent_path() : folder;
  if (drive.empty()) drive = ".";
  LibraryEntry e = entry(Format::SERATO, folder);
  e.emplace("serato_root", serato_root(drive));
  return e;
}

// The ancestors of `p` as a Path's parents: nearest first, ending with "/" for an
// absolute path and "." for a relative one.
std::vector<fs::path> ancestors(const fs::path& p) {
  std::vector<fs::path> out;
  fs::path cur = p;
  while (true) {
    fs::path parent = cur.parent_path();
    if (parent.empty()) {
      if (cur != ".") out.push_back(".");
      break;
    }
    // The parent of "/" is "/" itself, so without this test the loop would never end for an
    // absolute path.
    if (parent == cur) break;
    out.push_back(parent);
    cur = parent;
  }
  return out;
}

std::vector<LibraryEntry> detect_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name == kMixxxDatabase) return {entry(Format::MIXXX, path)};
  if (name == kMasterDb) return {entry(Format::REKORDBOX_DB, path)};
  if (name == kStickDatabases[0] || name == kStickDatabases[1]) {
    // The stick's root is the third ancestor, whatever the two folders between are called:
    // "/media/usb/PIONEER/rekordbox/export.pdb" gives up[2] = "/media/usb". With fewer levels, as
    // in "rekordbox/export.pdb", no entry results.
    const auto up = ancestors(path);
    if (up.size() >= 3) return {stick(up[2])};
  }
  if (name == kSeratoDatabase) return {serato(path.parent_path().empty() ? fs::path(".") : path.parent_path())};
  std::string lower = name;
  // std::tolower needs a value in the unsigned char range, so bytes of non-ASCII names are cast
  // first.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".xml") == 0 && is_rekordbox_xml(path))
    return {entry(Format::REKORDBOX_XML, path)};
  return {};
}

std::vector<LibraryEntry> xml_entries(const fs::path& folder) {
  std::vector<std::string> names;
  try {
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(std::move(name));
    }
  } catch (const fs::filesystem_error&) {
    return {};
  }
  // Sorting comes before the limit, so the entries kept do not depend on the order of the
  // directory listing.
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  std::vector<LibraryEntry> out;
  for (const auto& name : names) {
    const fs::path p = join(folder, name);
    // The limit counts accepted files, so XML files without the marker use up none of the ten
    // places.
    if (is_rekordbox_xml(p) && out.size() < kMaxXmlEntries) out.push_back(entry(Format::REKORDBOX_XML, p));
  }
  return out;
}

}  // namespace

bool is_rekordbox_xml(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string head(kXmlHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was really read, since a file may be shorter than the buffer. The 12-byte marker
  // must start at offset 2036 or earlier to fit into 2048 bytes.
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find(kXmlMarker) != std::string::npos;
}

std::string serato_root(const fs::path& drive) {
  const std::string text = clean(drive).string();
  for (auto prefix : REMOVABLE)
    if (text.rfind(prefix, 0) == 0) return text;
  return "/";
}

std::vector<LibraryEntry> detect_libraries(const fs::path& given) {
  const fs::path path = clean(given);
  if (is_file(path)) return detect_file(path);

  std::vector<LibraryEntry> out;
  for (auto folder : kStickFolders) {
    const fs::path dir = join(path, folder) / kRekordboxFolder;
    if (is_file(dir / kStickDatabases[0]) || is_file(dir / kStickDatabases[1])) {
      out.push_back(stick(path));
      break;
    }
  }
  // Either the drive or its "_Serato_" folder may be given; both lead to the same entry path.
  for (const fs::path& candidate : {join(path, kSeratoFolder), path}) {
    if (is_file(candidate / kSeratoDatabase)) {
      out.push_back(serato(candidate));
      break;
    }
  }
  for (const fs::path& candidate : {join(path, kMixxxDatabase), join(path, kMixxxFolder) / kMixxxDatabase}) {
    if (is_file(candidate)) {
      out.push_back(entry(Format::MIXXX, candidate));
      break;
    }
  }
  for (const fs::path& candidate : {join(path, kMasterDb), join(path, kRekordboxFolder) / kMasterDb}) {
    if (is_file(candidate)) {
      out.push_back(entry(Format::REKORDBOX_DB, candidate));
      break;
    }
  }
  if (!out.empty()) return out;
  return xml_entries(path);
}

bool is_hidden(const fs::path& path, const fs::path& root) {
  const fs::path p = clean(path), r = clean(root);
  // "." has no component: every relative path lies below it.
  std::vector<fs::path> root_parts;
  if (r != ".") root_parts.assign(r.begin(), r.end());
  std::vector<fs::path> parts;
  if (p != ".") parts.assign(p.begin(), p.end());
  // Whole components are compared, so "/media/usb2" is not below "/media/usb".
  if (parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
    return false;
  // An empty root_parts matches every path, so absolute ones must be turned away here.
  if (r == "." && p.is_absolute()) return false;
  // Components of the root itself are not judged: with root "/mnt/.x", the path "/mnt/.x/usb" is
  // not hidden.
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    const std::string part = parts[i].string();
    if (part == kMixxxFolder) continue;
    if (!part.empty() && (part[0] == '.' || part[0] == '$')) return true;
  }
  return false;
}

}  // namespace zadidevi
