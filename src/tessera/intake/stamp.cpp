/*
 * Writes reviewed metadata into an audio file, then gives the file its name or its place, through
 * two entry points that share one path. Both refuse missing files and files the library already
 * knows before touching anything, build the tag map with fields_of, write it, and derive the name
 * from the same map. They end in move_without_replacing, fed by free_target, one to rename beside
 * the source and the other to move into a playlist folder and then record a ledger entry. Tags are
 * written in place before the move, so a refusal at the move or later leaves the new tags in the
 * file.
 */
#include "tessera/intake/stamp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fsutil.hpp"
#include "base/local_time.hpp"
#include "base/paths.hpp"
#include "base/regex.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/intake/ledger.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// Blank means the space and the bytes from tab to carriage return. The second loop stops at
// `start`, so a text made only of blanks gives "".
std::string trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && blank(text[start])) ++start;
  while (end > start && blank(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// Only the bytes A to Z change, so the bytes of a multi-byte UTF-8 character pass through
// untouched.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every field given empty clears its tag; only artist and title are always written.
tagfiles::Fields written_fields(const base::OrderedMap<std::string>& fields) {
  tagfiles::Fields written;
  for (const auto& [name, value] : fields) {
    if (!value.empty() || name == "artist" || name == "title") written.insert_or_assign(name, value);
  }
  return written;
}

// An empty result from the cleaner falls back to the name the file already has, which stamp then
// sees as nothing to rename. The two `at` calls rely on fields_of, which inserts artist and title
// even when they are empty.
std::string proposed_name(const base::OrderedMap<std::string>& fields, const fs::path& source) {
  const std::string name =
      cleaner::file_name_for(fields.at("artist"), fields.at("title"), lower_ascii(source.extension().string()));
  return name.empty() ? source.filename().string() : name;
}

// Serves both Stamped and Filed, which share the members `path` and `why`; the other members keep
// their defaults.
template <typename Result>
Result refusal(const Item& item, std::string why) {
  Result result;
  result.path = item.path;
  result.why = std::move(why);
  return result;
}

std::string local_minute() { return base::local_time::format(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M"); }

}  // namespace

// The kernel tests for the target and renames in one step, so a file created just after
// free_target looked is still not overwritten.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

base::OrderedMap<std::string> fields_of(const Item& item) {
  base::OrderedMap<std::string> fields;
  fields.insert_or_assign("artist", item.artist);
  fields.insert_or_assign("title", item.title);
  fields.insert_or_assign("genre", item.genre);
  // Year 0 becomes "", which written_fields then leaves out, so "0" is never handed to the tag
  // writer.
  fields.insert_or_assign("year", item.year != 0 ? std::to_string(item.year) : std::string());
  fields.insert_or_assign("label", item.label);
  if (item.energy != 0 && item.energy_source == "estimée") {
    // Removing the earlier mark keeps repeated stamping from piling marks up. With energy 7,
    // "Energy 5 est. warm-up" loses "Energy 5 est.", the rest is trimmed to "warm-up", and the
    // comment becomes "Energy 7 est. warm-up".
    static const base::Regex old_mark(R"(\benergy\s*\d{1,2}\b(\s*est\.)?)", base::Regex::kIgnoreCase);
    const std::string rest = trim_blanks(old_mark.replace_all(item.comment, ""));
    const std::string mark = fmt::format("Energy {} est.", item.energy);
    fields.insert_or_assign("comment", rest.empty() ? mark : mark + " " + rest);
  }
  return fields;
}

fs::path free_target(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  const std::string stem = candidate.stem().string();
  const std::string suffix = candidate.extension().string();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a taken name. With "a.mp3"
  // and "a (2).mp3" present, the result is "a (3).mp3". The name is free only at the moment of the
  // look, so callers must still rename without replacing.
  for (int counter = 2; fs::exists(fs::symlink_status(candidate, ec)); ++counter) {
    candidate = folder / fmt::format("{} ({}){}", stem, counter, suffix);
  }
  return candidate;
}

fs::path move_without_replacing(const fs::path& source, const fs::path& target, const Rename& rename) {
  fs::path candidate = target;
  while (true) {
    if (rename(source, candidate) == 0) return candidate;
    // errno is saved at once, before another call can change it.
    const int error = errno;
    if (error == EEXIST) {
      // The next name is built from the original target rather than from the last candidate, so
      // counters do not stack into "a (2) (2).mp3".
      candidate = free_target(candidate.parent_path(), target.filename().string());
      continue;
    }
    if (error != EXDEV) throw std::system_error(error, std::generic_category(), source.string());
    break;
  }
  // Another volume: a complete, flushed copy comes into place before the source goes.
  const fs::path temporary = candidate.parent_path() / ("." + candidate.filename().string() + ".part");
  // The temporary sits in the destination folder so that the final rename stays within one volume.
  // Overwriting lets a leftover from an interrupted copy be replaced. A failed copy throws
  // filesystem_error, which is a system_error, so the callers' handlers catch it too.
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
  {
    const int fd = ::open(temporary.c_str(), O_RDONLY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  std::error_code ec;
  // Without this the copy would carry the time of the copying. Errors go to `ec`, so they do not
  // stop the move.
  fs::last_write_time(temporary, fs::last_write_time(source, ec), ec);
  // The name may have been taken while the bytes were copied, so EEXIST again leads to the next
  // free name, with the temporary kept as it is. On another error the temporary is removed and the
  // source is still in place.
  while (rename(temporary, candidate) != 0) {
    const int error = errno;
    if (error != EEXIST) {
      fs::remove(temporary, ec);
      throw std::system_error(error, std::generic_category(), candidate.string());
    }
    candidate = free_target(candidate.parent_path(), target.filename().string());
  }
  // The source goes last, once the complete copy bears its final name.
  fs::remove(source);
  return candidate;
}

const std::filesystem::path& COVER_FILE() {
  static const std::filesystem::path file = base::paths::app_root() / "static" / "brand" / "cover.jpg";
  return file;
}

Stamped stamp(const Item& item, const rekordbox::Library& library, std::optional<std::string_view> cover) {
  const fs::path source = item.path;
  if (!base::fsutil::is_file(source)) return refusal<Stamped>(item, "fichier introuvable");
  if (filing::is_known(source, filing::known_paths(library))) return refusal<Stamped>(item, "déjà dans Rekordbox");
  const base::OrderedMap<std::string> fields = fields_of(item);
  if (fields.at("title").empty()) return refusal<Stamped>(item, "titre vide");

  std::vector<std::string> done;
  try {
    tagfiles::write_fields(source, written_fields(fields));
    done.emplace_back("étiquettes");
    const auto removed = tagfiles::strip_junk(source);
    if (!removed.empty()) {
      // One field gives "1 champ parasite retiré", three give "3 champs parasites retirés".
      const char* plural = removed.size() > 1 ? "s" : "";
      done.push_back(fmt::format("{} champ{} parasite{} retiré{}", removed.size(), plural, plural, plural));
    }
    if (cover && !cover->empty() && !tagfiles::has_cover(source, *cover)) {
      tagfiles::write_cover(source, *cover);
      done.emplace_back("pochette");
    }
  } catch (const tagfiles::TagError& error) {
    return refusal<Stamped>(item, error.what());
  }

  const std::string name = proposed_name(fields, source);
  fs::path target = source;
  // A file that already bears its name must skip this step: free_target would find the file itself
  // there and rename it to "<stem> (2)".
  if (name != source.filename().string()) {
    try {
      target = move_without_replacing(source, free_target(source.parent_path(), name));
    } catch (const std::system_error& error) {
      Stamped result = refusal<Stamped>(item, std::string("renommage impossible : ") + error.code().message());
      result.target = source.string();
      return result;
    }
    done.emplace_back("renommé");
  }
  Stamped result;
  result.path = item.path;
  result.target = target.string();
  result.name = target.filename().string();
  result.done = std::move(done);
  return result;
}

namespace {

// The ledger entry of a row filed for `playlist_id`, its path still to come.
Json entry_of(const Item& item, const base::OrderedMap<std::string>& fields, const rekordbox::Library& library,
              const std::string& playlist_id, const std::string& playlist_name) {
  Json entry = Json::object();
  entry["path"] = "";
  entry["from"] = item.path;
  entry["playlist_id"] = playlist_id;
  entry["playlist"] = playlist_name;
  entry["folder"] = library.folder_of(playlist_id);
  entry["artist"] = fields.at("artist");
  entry["title"] = fields.at("title");
  entry["genre"] = fields.at("genre");
  entry["year"] = item.year;
  entry["label"] = fields.at("label");
  // fields_of sets "comment" only for an estimated energy; otherwise the row's own comment is
  // recorded unchanged.
  const std::string* marked = fields.find("comment");
  entry["comment"] = marked ? *marked : item.comment;
  entry["key"] = item.key_source == "estimée" ? std::string() : item.key;
  entry["bpm"] = item.bpm;
  entry["seconds"] = item.seconds;
  entry["bitrate"] = item.bitrate;
  entry["sample_rate"] = item.sample_rate;
  entry["when"] = local_minute();
  return entry;
}

}  // namespace

Filed prepare(const Item& item, const rekordbox::Library& library, const fs::path& root, const fs::path& ledger) {
  const fs::path source = item.path;
  if (!base::fsutil::is_file(source)) return refusal<Filed>(item, "fichier introuvable");
  if (filing::is_known(source, filing::known_paths(library))) return refusal<Filed>(item, "déjà dans Rekordbox");
  const std::string& playlist_id = item.playlist_id;
  // A row without a playlist and a playlist for which no folder is found end in the same refusal,
  // before the tags are written.
  const auto folder = playlist_id.empty() ? std::nullopt : filing::playlist_folder(library, playlist_id, root);
  if (!folder) return refusal<Filed>(item, "playlist de destination manquante");

  const base::OrderedMap<std::string> fields = fields_of(item);
  // The entry is made before anything is written, so a row it cannot be made from fails
  // with the file untouched.
  std::string playlist_name;
  for (const auto& playlist : library.playlists) {
    if (playlist.id == playlist_id) playlist_name = playlist.name;
  }
  Json entry = entry_of(item, fields, library, playlist_id, playlist_name);

  try {
    tagfiles::write_fields(source, written_fields(fields));
  } catch (const tagfiles::TagError& error) {
    return refusal<Filed>(item, error.what());
  }
  const std::string name = proposed_name(fields, source);
  fs::create_directories(*folder);
  fs::path target = source;
  // Both folder and name must match for the move to be skipped; a file already in place would
  // otherwise collide with itself and gain a "(2)".
  if (!(source.parent_path() == *folder && source.filename().string() == name)) {
    try {
      target = move_without_replacing(source, free_target(*folder, name));
    } catch (const std::system_error& error) {
      return refusal<Filed>(item, std::string("déplacement impossible : ") + error.code().message());
    }
  }
  // Known only now, since the move may have settled on a numbered name.
  entry["path"] = target.string();
  try {
    update_ledger(ledger, [&entry](std::vector<Json> entries) {
      // An entry already recorded for this path is dropped first, so filing the same file again in
      // place leaves one entry, now at the end.
      std::erase_if(entries, [&entry](const Json& e) { return e.at("path") == entry.at("path"); });
      entries.push_back(entry);
      return entries;
    });
  } catch (const std::exception& error) {
    // A filed file without its entry would be lost to the intake: it goes back.
    if (target != source) move_without_replacing(target, source);
    return refusal<Filed>(item, std::string("enregistrement impossible : ") + error.what());
  }
  Filed result;
  result.path = source.string();
  result.target = target.string();
  result.playlist = playlist_name;
  return result;
}

}  // namespace tessera::intake
