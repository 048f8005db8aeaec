/*
 * Builds the proposal rows of one track by comparing its file's tags with the catalogue, then
 * filling gaps with estimates. `scan_one` checks the file, optionally has Mixed In Key analyse it,
 * reads the tags, and adds rows in a fixed order: energy, key, tag fields, estimates, guessed
 * style. Analysis, tag reading and estimates go through the functions of a `ScanWorld`, whose
 * empty members must first be filled by `with_defaults`. Rows are only returned; nothing is
 * applied to the catalogue here.
 */
#include "tessera/enrichment/scan.hpp"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tessera/analysis/mixedinkey.hpp"
#include "tessera/rekordbox/rekordbox.hpp"

namespace tessera::enrichment {

namespace {

namespace fs = std::filesystem;

// The text of the field `name` of the track; "" when it holds a number.
const std::string& text_of(const manage::CatalogTrack& track, std::string_view name) {
  // The track must have a cell of that name, as the result is dereferenced directly.
  return manage::text_of(*manage::cell_named(track, name));
}

// A number read toward zero; 0 for a text or a number that is not finite.
std::int64_t integer_of(const manage::Cell& cell) {
  const double v = manage::number_of(cell);
  return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0;
}

// Any other field is shown as "Album", so a field added to ENRICH_FIELDS needs its own case here.
std::string label_of(std::string_view field) {
  if (field == "genre") return "Style";
  if (field == "year") return "Année";
  if (field == "label") return "Label";
  return "Album";
}

// The year of a tag: its first four characters (all of a shorter one) when all digits.
std::int64_t year_of(const std::string& tag) {
  // "1998-05-12" gives 1998, "98" gives 98 and "19a8" gives 0, which callers take as no year. With
  // at most four digits the conversion cannot overflow.
  const std::string head = tag.substr(0, 4);
  if (head.empty()) return 0;
  for (const char c : head) {
    if (c < '0' || c > '9') return 0;
  }
  return std::stoll(head);
}

}  // namespace

ScanWorld with_defaults(ScanWorld w) {
  // Has to come first: the closures below copy `w.estimates`, so they would otherwise keep the
  // unfilled members.
  w.estimates = with_defaults(std::move(w.estimates));
  if (!w.mik_available) w.mik_available = [] { return mixedinkey::available(); };
  if (!w.mik_analyse) w.mik_analyse = [](const fs::path& path) { return mixedinkey::analyse(path); };
  if (!w.read_dj_tags) w.read_dj_tags = [](const fs::path& path) { return tagfiles::read_dj_tags(path); };
  if (!w.read_fields) w.read_fields = [](const fs::path& path) { return tagfiles::read_fields(path); };
  if (!w.estimate_energy) {
    w.estimate_energy = [e = w.estimates](const manage::CatalogTrack& track, TrackAudio& audio) {
      return enrichment::estimate_energy(track, audio, e);
    };
  }
  if (!w.estimate_key) {
    w.estimate_key = [e = w.estimates](const manage::CatalogTrack& track, TrackAudio& audio) {
      return enrichment::estimate_key(track, audio, e);
    };
  }
  if (!w.guess_genre) {
    w.guess_genre = [e = w.estimates](const std::string& id) { return guess_genre_by_sound(id, e); };
  }
  return w;
}

std::string mik_note(std::string_view status) {
  if (status == mixedinkey::DONE) return "analysé par Mixed In Key";
  if (status == mixedinkey::NO_ANSWER) return "Mixed In Key n'a pas répondu";
  if (status == mixedinkey::UNAVAILABLE) return "Mixed In Key absent";
  // Any other status leaves the note empty.
  return "";
}

// The order of the handlers matters: std::system_error derives from std::runtime_error, so the
// specific types must come before the general one. Anything unmatched, even a thrown value that is
// no std::exception, ends as "Exception".
std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tagfiles::TagError&) {
    return "TagError";
  } catch (const base::ffmpeg::AudioError&) {
    return "AudioError";
  } catch (const energy::ModelError&) {
    return "ModelError";
  } catch (const rekordbox::RekordboxUnavailable&) {
    return "RekordboxUnavailable";
  } catch (const std::system_error&) {
    return "OSError";  // file-system errors are system errors too
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::out_of_range&) {
    return "KeyError";
  } catch (const std::bad_alloc&) {
    return "MemoryError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

ScanResult scan_one(const manage::CatalogTrack& track, bool use_mik, bool estimate, bool infer_genre, const ScanWorld& world,
                    AudioMemo& memo) {
  ScanResult result{track.id};
  const std::string& path_text = manage::text_of(track.path);
  std::error_code ec;
  const fs::path path(path_text);
  // The `ec` overload turns a file-system error into "not a regular file" instead of an exception.
  if (path_text.empty() || !fs::is_regular_file(path, ec)) {
    result.why = std::string(kFileMissing);
    return result;
  }

  std::string note;
  // Done before the tags are read, so that marks written to the file by the analysis are seen
  // below.
  if (use_mik) note = mik_note(world.mik_available() ? world.mik_analyse(path) : mixedinkey::UNAVAILABLE);

  tagfiles::DjMarks marks;
  tagfiles::Fields fields;
  // Both reads share one outcome: if the second fails, the marks of the first are dropped too.
  // Exceptions of other types leave the function.
  try {
    marks = world.read_dj_tags(path);
    fields = world.read_fields(path);
  } catch (const tagfiles::TagError&) {
    result.why = std::string(kTagsUnreadable) + "TagError";
    return result;
  } catch (const std::system_error&) {
    result.why = std::string(kTagsUnreadable) + "OSError";
    return result;
  }

  std::vector<Proposal> rows;
  const std::int64_t energy = track.energy;
  auto current_energy = [&]() -> Value {
    if (energy == 0) return std::string();
    return energy;
  };
  // The row targets the comment, so `value` is the whole rewritten comment, while `current` and
  // `shown` hold just the levels. With a mark of 7 and a track at 5, `current` is 5 and `shown` is
  // "7".
  if (marks.energy != 0 && marks.energy != energy) {
    rows.push_back({"comment", "Énergie", current_energy(), energy_comment(manage::text_of(track.comment), marks.energy),
                    std::to_string(marks.energy), std::string(kFromMik)});
  }
  const std::string& track_key = manage::text_of(track.key);
  const std::string key = musical_key(marks.key);
  // Compared both as written and as a key name, so a track holding "8A" gets no row when the tag
  // gives "Am".
  if (!key.empty() && key != track_key && key != musical_key(track_key)) {
    rows.push_back({"key", "Tonalité", track_key, key, key, std::string(kFromMik)});
  }
  for (const auto field : ENRICH_FIELDS) {
    const std::string name(field);
    const std::string tag = fields.contains(name) ? fields.at(name) : std::string();
    if (field == "year") {
      const auto year = year_of(tag);
      // Compared as numbers: a track without a usable year counts as 0, so a tag of 1998 gives a
      // row from 0 to 1998.
      if (year != 0 && year != integer_of(track.year)) {
        rows.push_back({name, label_of(field), integer_of(track.year), year, std::to_string(year),
                        std::string(kFromTags)});
      }
      continue;
    }
    const std::string& current = text_of(track, name);
    if (!tag.empty() && tag != current) rows.push_back({name, label_of(field), current, tag, tag, std::string(kFromTags)});
  }
  // Estimates are made only where both the tags and the track lack the value. Both estimators get
  // the same `audio`, so they can share its decoded signals; dropping those through `memo.release`
  // is left to the caller.
  if (estimate && ((marks.energy == 0 && energy == 0) || (key.empty() && track_key.empty()))) {
    auto& audio = memo.of(path);
    if (marks.energy == 0 && energy == 0) {
      if (auto row = world.estimate_energy(track, audio)) rows.push_back(std::move(*row));
    }
    if (key.empty() && track_key.empty()) {
      if (auto row = world.estimate_key(track, audio)) rows.push_back(std::move(*row));
    }
  }
  const std::string genre_tag = fields.contains("genre") ? fields.at("genre") : std::string();
  // A genre found in the tags has already had its row above, so the guess is kept for tracks with
  // none on either side.
  if (infer_genre && manage::text_of(track.genre).empty() && genre_tag.empty()) {
    if (auto row = world.guess_genre(result.id)) rows.push_back(std::move(*row));
  }
  result.found = true;
  result.note = std::move(note);
  result.proposals = std::move(rows);
  return result;
}

}  // namespace tessera::enrichment
