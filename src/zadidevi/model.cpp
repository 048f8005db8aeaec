/*
 * Gives the library model its behaviour: text forms of its values, names taken out of paths, and
 * the walking, filtering and merging of playlist trees together with their tracks. Playlists refer
 * to tracks by id, so the two have to change in step. A selection prunes the tree first and then
 * keeps the tracks it still refers to; a merge first settles an id for each incoming track, then
 * renumbers the incoming playlists and grafts them in. Listing, counting and collecting go through
 * one iterative walk, while pruning, renumbering and grafting recurse on their own.
 */
#include "zadidevi/model.hpp"

#include <algorithm>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/jsontext.hpp"
#include "base/text.hpp"

namespace zadidevi {

namespace {

// Indexed by the numeric value of the enumerator, so the order here must match the declaration
// order of Format.
constexpr std::array<std::string_view, 5> kFormatTexts{"mixxx", "rekordbox_xml", "rekordbox_db",
                                                       "rekordbox_usb", "serato"};
// Indexed by the value of CueRole in the same way; a new role needs its text at the matching
// position.
constexpr std::array<std::string_view, 7> kCueRoleTexts{"cue",   "loop",    "main",    "intro",
                                                        "outro", "fade_in", "fade_out"};

// Byte length of the UTF-8 sequence that `lead` opens (1 for a stray byte), so that
// "the second character" means a character, not a byte.
std::size_t lead_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // The high bits of the lead byte give the length: 0xC3 masked with 0xE0 is 0xC0, so it opens a
  // two-byte character.
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool second_char_is_colon(std::string_view s) {
  if (s.empty()) return false;
  const std::size_t n = lead_length(static_cast<unsigned char>(s[0]));
  // The size test comes first, so a string that ends inside or right after its first character is
  // never read past its end. "C:/x" looks at index 1; a two-byte first letter moves the look to
  // index 2.
  return s.size() > n && s[n] == ':';
}

// On other systems a backslash may be part of a file name, so it splits only when the path is a
// Windows one.
bool is_sep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// The last component that is neither empty nor ".", splitting at the separators.
std::string last_component(std::string_view rest, bool windows) {
  std::string_view best;
  std::size_t i = 0;
  // The bound is inclusive so that the empty piece after a trailing separator is handled like any
  // other: "/Music/a.mp3/" gives "", "Music", "a.mp3", "" and the result stays "a.mp3". A ".."
  // counts as a name.
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j], windows)) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (!part.empty() && part != ".") best = part;
    i = j + 1;
  }
  return std::string(best);
}

// Lower case by the full mapping: the simple mapping plus the one unconditional
// multi-character entry (U+0130 becomes "i" and a combining dot).
std::string full_lower(std::string_view s) {
  std::u32string in = base::text::to_u32(s);
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    // The end of the text is treated like one more split point, which flushes the last run. Text
    // without U+0130 is therefore lowered in a single call.
    if (i == in.size() || in[i] == U'\u0130') {
      out += base::text::lower(base::text::to_utf8(std::u32string_view(in).substr(start, i - start)));
      if (i < in.size()) out += "i\u0307";
      start = i + 1;
    }
  }
  return out;
}

// Missing values are written as None and flags as True or False, in the style of Python's repr.
std::string opt_repr(const std::optional<double>& v) {
  return v ? base::jsontext::float_repr(*v) : "None";
}
std::string opt_repr(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }
std::string bool_repr(bool v) { return v ? "True" : "False"; }

std::string date_repr(const std::optional<Date>& d) {
  if (!d) return "None";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d->year()),
                static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day()));
  return buf;
}

// Builds the full path of a playlist. The listing of paths and the pruning by path both use it, so
// a path from playlist_paths() matches again when handed to select().
std::string join_path(const std::vector<std::string>& parents, std::string_view name) {
  std::string out;
  for (const auto& p : parents) {
    out += p;
    out += kPathSeparator;
  }
  out += name;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string_view to_string(Format format) { return kFormatTexts[static_cast<std::size_t>(format)]; }

// The match is exact, including case; unknown text gives no value instead of a default.
std::optional<Format> format_from_text(std::string_view text) {
  for (Format f : kFormats)
    if (to_string(f) == text) return f;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Format format) { return out << to_string(format); }

std::string_view to_string(CueRole role) { return kCueRoleTexts[static_cast<std::size_t>(role)]; }

std::optional<CueRole> cue_role_from_text(std::string_view text) {
  for (CueRole r : kCueRoles)
    if (to_string(r) == text) return r;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, CueRole role) { return out << to_string(role); }

// ---------------------------------------------------------------------------------------

std::string Track::filename() const { return path_name(location); }

// Works on the file name, so a dot in a folder name does not count. "Song.MP3" gives "mp3"; a name
// with no dot, or ending in one, gives an empty string.
std::string Track::extension() const {
  const std::string name = filename();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return full_lower(std::string_view(name).substr(dot + 1));
}

// An artist without a title is not shown: the file name is used instead.
std::string Track::display_name() const {
  if (!artist.empty() && !title.empty()) return artist + " - " + title;
  if (!title.empty()) return title;
  return filename();
}

// The pointers lead into `cues`, so adding or removing cues can make them dangle. Only cues with a
// slot are collected, which is what lets the comparison dereference it; cues sharing a slot keep
// their stored order.
std::vector<Cue*> Track::hot_cues() {
  std::vector<Cue*> out;
  for (auto& c : cues)
    if (c.slot) out.push_back(&c);
  std::stable_sort(out.begin(), out.end(), [](const Cue* a, const Cue* b) { return *a->slot < *b->slot; });
  return out;
}

std::vector<const Cue*> Track::hot_cues() const {
  std::vector<const Cue*> out;
  for (const auto& c : cues)
    if (c.slot) out.push_back(&c);
  std::stable_sort(out.begin(), out.end(), [](const Cue* a, const Cue* b) { return *a->slot < *b->slot; });
  return out;
}

// ---------------------------------------------------------------------------------------

std::string repr_quoted(std::string_view text) { return base::text::python_repr(text); }

std::string to_string(const Cue& c) {
  return "Cue(role=" + repr_quoted(to_string(c.role)) + ", position_ms=" + base::jsontext::float_repr(c.position_ms) +
         ", end_ms=" + opt_repr(c.end_ms) + ", slot=" + opt_repr(c.slot) + ", name=" + repr_quoted(c.name) +
         ", colour=" + opt_repr(c.colour) + ", locked=" + bool_repr(c.locked) + ")";
}

std::string to_string(const TempoMarker& m) {
  return "TempoMarker(position_ms=" + base::jsontext::float_repr(m.position_ms) +
         ", bpm=" + base::jsontext::float_repr(m.bpm) + ", beat=" + std::to_string(m.beat) + ")";
}

std::string to_string(const Key& k) {
  // The parentheses around k.minor keep a function-like macro named minor, which some system
  // headers define, from expanding here.
  return "Key(tonic=" + std::to_string(k.tonic()) + ", minor=" + bool_repr((k.minor)()) + ")";
}

namespace {

// The textual form of each kind of Track field.
std::string field_repr(const std::string& v) { return repr_quoted(v); }
std::string field_repr(const std::optional<int>& v) { return opt_repr(v); }
std::string field_repr(double v) { return base::jsontext::float_repr(v); }
std::string field_repr(int v) { return std::to_string(v); }
std::string field_repr(std::int64_t v) { return std::to_string(v); }
// Without this overload a bool would be promoted to int and print as 1 or 0.
std::string field_repr(bool v) { return bool_repr(v); }
std::string field_repr(const std::optional<Key>& v) { return v ? to_string(*v) : std::string("None"); }
std::string field_repr(const std::optional<Date>& v) { return date_repr(v); }
// Needs a to_string overload for the item type, as cues and tempo markers have.
template <class Item>
std::string field_repr(const std::vector<Item>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + to_string(items[i]);
  return out + "]";
}

}  // namespace

std::string to_string(const Track& t) {
  std::string out = "Track(";
  // Track::fields() pairs each name with a member pointer, and the overload of field_repr is
  // picked by the member's type. A field of a new type therefore needs its own overload before
  // this compiles. The fold runs left to right, so the separator is empty for the first field and
  // ", " from then on.
  std::apply(
      [&](const auto&... field) {
        const char* separator = "";
        ((out += separator, out += field.first, out += '=', out += field_repr(t.*field.second), separator = ", "), ...);
      },
      Track::fields());
  return out + ")";
}

std::ostream& operator<<(std::ostream& out, const Cue& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const TempoMarker& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const Key& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const Track& v) { return out << to_string(v); }

// ---------------------------------------------------------------------------------------

bool is_windows_path(std::string_view path) {
  // Two forms count: a colon as second character ("C:\Music") and two leading backslashes (a
  // network path). Two leading forward slashes do not.
  return second_char_is_colon(path) || (path.size() >= 2 && path[0] == '\\' && path[1] == '\\');
}

// The Windows prefix is cut off first so that a drive, server or share is never returned as the
// name.
std::string path_name(std::string_view path) {
  if (!is_windows_path(path)) return last_component(path, false);
  std::string_view rest = path;
  if (path.size() >= 2 && is_sep(path[0], true) && is_sep(path[1], true)) {
    // Network prefix: two separators, server, separator, share; the name follows it.
    std::size_t i = 2;
    while (i < path.size() && !is_sep(path[i], true)) ++i;
    // A path that stops at the server, or at the share below, has no name. In "\\nas\music\a.mp3"
    // the scan stops at index 5, then at 11, leaving "\a.mp3".
    if (i >= path.size()) return "";
    ++i;
    while (i < path.size() && !is_sep(path[i], true)) ++i;
    if (i >= path.size()) return "";
    rest = path.substr(i);
  } else if (!is_sep(path[0], true) && second_char_is_colon(path)) {
    // Dropping the drive matters when no separator follows it: "C:song.mp3" gives "song.mp3".
    rest = path.substr(lead_length(static_cast<unsigned char>(path[0])) + 1);
  }
  return last_component(rest, true);
}

// Changes backslashes and nothing else: case, doubled separators and "." components stay as they
// are.
std::string normalise_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// ---------------------------------------------------------------------------------------

Playlist Playlist::folder(std::string name, std::vector<Playlist> children) {
  Playlist p;
  p.name = std::move(name);
  p.children = std::move(children);
  return p;
}

// Visits playlists depth first in stored order, passing the names of the folders above each one.
// The starting node's own name is not among them, and folders themselves are not visited. A
// visitor that returns false ends the whole walk.
void Playlist::walk(const Visitor& visit, std::vector<std::string> parents) const {
  // An explicit stack keeps deep trees off the call stack and lets the visitor stop.
  struct Frame {
    const Playlist* node;
    // Index of the child to handle when this frame is on top again.
    std::size_t next;
    // False for the starting frame alone, whose name was never added to `parents`; popping for it
    // would remove a name the caller passed in.
    bool pushed_name;
  };
  std::vector<Frame> stack{{this, 0, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.node->children.size()) {
      if (top.pushed_name) parents.pop_back();
      stack.pop_back();
      continue;
    }
    // The index advances before the descent, so the walk resumes at the next sibling. `child`
    // lives in the tree, not on the stack.
    const Playlist& child = top.node->children[top.next++];
    if (child.is_folder()) {
      parents.push_back(child.name);
      // May reallocate the stack and leave `top` dangling, so nothing uses `top` after this; the
      // next round fetches it again.
      stack.push_back({&child, 0, true});
    } else if (!visit(parents, child)) {
      return;
    }
  }
}

// The node pointers refer to this tree and hold only while it is neither changed nor destroyed.
std::vector<std::pair<std::vector<std::string>, const Playlist*>> Playlist::walk_all(
    std::vector<std::string> parents) const {
  std::vector<std::pair<std::vector<std::string>, const Playlist*>> out;
  walk(
      [&](const std::vector<std::string>& names, const Playlist& node) {
        out.emplace_back(names, &node);
        return true;
      },
      std::move(parents));
  return out;
}

// Counts playlists at any depth, leaving folders out.
std::size_t Playlist::count() const {
  std::size_t n = 0;
  walk([&](const std::vector<std::string>&, const Playlist&) {
    ++n;
    return true;
  });
  return n;
}

// Merges by name and kind. Grafting Sets{B, C} onto a tree with Sets{A, B} gives Sets{A, B, C},
// with the incoming B in the old one's place. A folder and a playlist of the same name stay side
// by side.
void Playlist::graft(Playlist node) {
  if (node.is_folder()) {
    Playlist* target = nullptr;
    for (auto& c : children)
      if (c.is_folder() && c.name == node.name) {
        target = &c;
        break;
      }
    if (!target) {
      // The new folder starts empty and is filled by the same recursion, so children of `node`
      // that share a name are merged too.
      children.push_back(folder(node.name));
      target = &children.back();
    }
    // `target` stays valid: grafting into it changes only its own children.
    for (auto& grandchild : node.children) target->graft(std::move(grandchild));
    return;
  }
  for (auto& c : children)
    if (!c.is_folder() && c.name == node.name) {
      // The whole playlist is replaced, entries included; the two track lists are not joined.
      c = std::move(node);
      return;
    }
  children.push_back(std::move(node));
}

// ---------------------------------------------------------------------------------------

Track& Library::add_track(Track track) {
  // The first track with an id wins: the one passed in is dropped and the stored one returned
  // unchanged.
  if (Track* existing = tracks.find(track.id)) return *existing;
  // Copied because the next line moves the track away and the lookup after it still needs the id.
  const std::string id = track.id;
  tracks.emplace(id, std::move(track));
  return *tracks.find(id);
}

std::vector<std::string> Library::playlist_paths() const {
  std::vector<std::string> out;
  playlists.walk([&](const std::vector<std::string>& parents, const Playlist& node) {
    out.push_back(join_path(parents, node.name));
    return true;
  });
  return out;
}

namespace {

// Copies the part of the tree whose playlist paths are in `wanted`. Folders left with nothing are
// dropped on the way up, and a root with no match gives no value. The path of a folder selects
// nothing, since only playlists are looked up. `parents` is restored before returning.
std::optional<Playlist> prune(const Playlist& node, std::vector<std::string>& parents,
                              const std::unordered_set<std::string>& wanted) {
  std::vector<Playlist> kept;
  for (const auto& child : node.children) {
    if (child.is_folder()) {
      parents.push_back(child.name);
      auto sub = prune(child, parents, wanted);
      parents.pop_back();
      if (sub) kept.push_back(std::move(*sub));
    } else if (wanted.count(join_path(parents, child.name))) {
      kept.push_back(child);
    }
  }
  if (kept.empty()) return std::nullopt;
  return Playlist::folder(node.name, std::move(kept));
}

// The byte size that recognises a track's file: the recorded size, else the file's size
// on disk, else 0 (unknown).
std::int64_t file_key_size(const Track& t) {
  if (t.file_size != 0) return t.file_size;
  if (!t.file) return 0;
  // With an error code, a missing or unreadable file counts as unknown size instead of throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(*t.file, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The standard library has no hash for pairs, so the map keyed by name and size needs this one.
struct FileKeyHash {
  std::size_t operator()(const std::pair<std::string, std::int64_t>& k) const noexcept {
    return std::hash<std::string>{}(k.first) ^ (std::hash<std::int64_t>{}(k.second) * 1000003u);
  }
};

Playlist renumber(const Playlist& node, const std::unordered_map<std::string, std::string>& ids) {
  Playlist out;
  out.name = node.name;
  out.is_crate = node.is_crate;
  if (node.track_ids) {
    // Creates the list even if no id survives, so a playlist with no entries stays distinct from a
    // node without a list.
    out.track_ids.emplace();
    for (const auto& id : *node.track_ids) {
      auto it = ids.find(id);
      // Entries whose id has no mapping are dropped; order and repeats are kept.
      if (it != ids.end()) out.track_ids->push_back(it->second);
    }
  }
  for (const auto& c : node.children) out.children.push_back(renumber(c, ids));
  return out;
}

}  // namespace

Library Library::select(const std::vector<std::string>& paths) const {
  // No paths means no filter: the whole library is copied.
  if (paths.empty()) return *this;
  const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
  std::vector<std::string> parents;
  auto root = prune(playlists, parents, wanted);

  Library out(source);
  // When no path matches, the result has an empty root and, since no id is then collected, no
  // tracks.
  out.playlists = root ? std::move(*root) : Playlist::folder("ROOT");
  std::unordered_set<std::string> kept;
  out.playlists.walk([&](const std::vector<std::string>&, const Playlist& node) {
    if (node.track_ids) kept.insert(node.track_ids->begin(), node.track_ids->end());
    return true;
  });
  // Going over the tracks instead of the ids keeps the library's order, stores a track shared by
  // several playlists once, and passes over ids that have no track.
  for (const auto& [id, track] : tracks)
    if (kept.count(id)) out.tracks.emplace(id, track);
  out.warnings = warnings;
  return out;
}

// Adds the other library to a copy of this one. For a file found in both, this library's track
// record stays and the other's is dropped, but a playlist at the same path is taken from the
// other.
Library Library::merged(const Library& other) const {
  Library out = *this;  // records are values: this is a deep copy

  // Only known sizes identify a file: two different files with the same name and no
  // recorded size must not collapse into one.
  std::unordered_map<std::pair<std::string, std::int64_t>, std::string, FileKeyHash> have;
  for (const auto& [id, track] : out.tracks) {
    const std::int64_t size = file_key_size(track);
    if (size == 0) continue;
    // The folder is not part of the key: "Song.MP3" and "song.mp3" of equal size are the same file
    // wherever they lie. If two tracks here share a key, the later one is kept.
    have[{full_lower(track.filename()), size}] = id;
  }

  std::unordered_map<std::string, std::string> ids;
  for (const auto& [id, track] : other.tracks) {
    const std::int64_t size = file_key_size(track);
    if (size != 0) {
      auto it = have.find({full_lower(track.filename()), size});
      if (it != have.end()) {
        // The incoming playlists will point at the track already here.
        ids[id] = it->second;
        continue;
      }
    }
    // An id already taken by a different track gets "+" in front until it is free: with "12" and
    // "+12" present, the new one becomes "++12". Tracks added earlier in this loop count as taken
    // too.
    std::string candidate = id;
    // Not insert(0, ...): GCC 12 at -O3 takes that for an overlapping copy and fails the build.
    while (out.tracks.contains(candidate)) candidate = "+" + candidate;
    ids[id] = candidate;
    Track copy = track;
    copy.id = candidate;
    out.add_track(std::move(copy));
  }

  // Runs after the track loop, because renumbering drops each id that has no mapping yet. The
  // children are grafted one by one so that the other root does not become a folder of its own.
  for (const auto& child : other.playlists.children) out.playlists.graft(renumber(child, ids));
  out.warnings.insert(out.warnings.end(), other.warnings.begin(), other.warnings.end());
  return out;
}

Summary Library::summary() const {
  std::int64_t hot = 0, memory = 0, gridded = 0;
  for (const auto& [id, track] : tracks) {
    // A cue without a slot counts as a memory cue whatever its role, so main, intro and outro cues
    // can be among them.
    for (const auto& c : track.cues) (c.slot ? hot : memory) += 1;
    if (!track.grid.empty()) ++gridded;
  }
  Summary out;
  out.emplace("tracks", static_cast<std::int64_t>(tracks.size()));
  out.emplace("playlists", static_cast<std::int64_t>(playlists.count()));
  out.emplace("hot_cues", hot);
  out.emplace("memory_cues", memory);
  out.emplace("gridded", gridded);
  return out;
}

// Tracks are matched by id, so their order does not matter, while the order of warnings does. With
// equal counts, finding each of our tracks in the other library also rules out extra ones there.
bool Library::operator==(const Library& other) const {
  if (source != other.source || warnings != other.warnings || !(playlists == other.playlists)) return false;
  if (tracks.size() != other.tracks.size()) return false;
  for (const auto& [id, track] : tracks) {
    const Track* theirs = other.tracks.find(id);
    if (!theirs || !(*theirs == track)) return false;
  }
  return true;
}

}  // namespace zadidevi
