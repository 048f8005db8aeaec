/*
 * Builds one intake row in stages that each fill what the earlier ones left empty: the file's
 * tags, then online facts, then estimates, and last the playlist proposals. The order matters,
 * since the tempo estimate uses the genre, the energy estimate uses the tempo, and the proposals
 * are made from the finished row. Unreadable tags or a file already in the collection end the work
 * early, before any lookup or estimate. The row is the only thing the stages share, and an empty
 * text or a zero in it means that the fact is still wanted.
 */
#include "tessera/intake/describe.hpp"

#include "base/rounding.hpp"
#include "tessera/analysis/tempo.hpp"
#include "tessera/cleaner/cleaner.hpp"
#include "tessera/filing/filing.hpp"
#include "tessera/intake/intake.hpp"
#include "tessera/online/lookup.hpp"
#include "tessera/tags/tagfiles.hpp"

namespace tessera::intake {

namespace fs = std::filesystem;

namespace {

// Guards the std::stoi calls below, which throw on text without a leading number. An empty text is
// refused too.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first four characters of a year tag as a number, or 0.
int year_of(const std::string& tag) {
  // "2014-05-01" gives 2014 and "98" gives 98, while "May 2014" gives 0 because its head is "May
  // ".
  const std::string head = tag.substr(0, 4);
  return all_digits(head) ? std::stoi(head) : 0;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The tags, the cleaner's proposal, the marks and the audio facts of a readable file.
void read_file_facts(Row& row, const fs::path& path, const tagfiles::Fields& fields) {
  // A missing tag reads as an empty text, the same as an empty one.
  const auto field = [&fields](std::string_view name) {
    const std::string* value = fields.find(name);
    return value ? *value : std::string();
  };
  const cleaner::Proposal proposal = cleaner::propose(field("artist"), field("title"), path.stem().string());
  const tagfiles::DjMarks marks = tagfiles::read_dj_tags(path);
  const AudioFacts facts = audio_info(path);

  row.artist = proposal.artist;
  row.title = proposal.title;
  row.doubtful = proposal.doubtful;
  row.notes = proposal.notes;
  row.tag_artist = field("artist");
  row.tag_title = field("title");
  row.genre = field("genre");
  row.year = year_of(field("year"));
  row.label = field("label");
  row.comment = field("comment");
  row.energy = marks.energy;
  // The source is named only when there is a level; apply_estimates later writes its own if it has
  // to fill the gap.
  row.energy_source = marks.energy != 0 ? "Mixed In Key" : "";
  // A key text that is not accepted is dropped, which leaves the key open to an estimate.
  row.key = is_key_text(marks.key) ? marks.key : "";
  row.seconds = facts.seconds;
  row.bitrate = facts.bitrate;
  row.sample_rate = facts.sample_rate;
  row.bpm = facts.bpm;
  const std::string new_name =
      cleaner::file_name_for(proposal.artist, proposal.title, lower_ascii(path.extension().string()));
  // When the cleaner can form no name, the file keeps its present one, with the case of its
  // extension untouched.
  row.new_name = new_name.empty() ? path.filename().string() : new_name;
}

// Online facts fill gaps and never replace a year, genre or label that the file's tags gave. The
// source and link are recorded even when none of the facts was taken.
void apply_lookup(Row& row, const lookup::TrackInfo& info) {
  if (all_digits(info.year)) {
    const bool trusted = info.year_confidence == lookup::SURE || info.year_confidence == lookup::PROBABLE;
    // With no year in the tags, a sure or probable 2001 becomes the row's year. If the tags say
    // 1998, that stays and 2001 goes to year_online, as does a less certain year when the tags
    // have none.
    if (trusted && row.year == 0) {
      row.year = std::stoi(info.year);
      row.year_confidence = info.year_confidence;
      std::string detail;
      for (const auto& [year, source] : info.year_sources) {
        if (!detail.empty()) detail += " \u00b7 ";
        detail += source + " " + year;
      }
      row.year_detail = detail;
    } else {
      row.year_online = std::stoi(info.year);
      row.year_confidence = info.year_confidence;
    }
  }
  // Stricter than for the year: a genre that is merely probable is not taken.
  if (!info.genre.empty() && info.genre_confidence == lookup::SURE && row.genre.empty()) {
    row.genre = info.genre;
    row.genre_confidence = std::string(lookup::SURE);
    row.genre_source = info.source;
  }
  if (!info.label.empty() && row.label.empty()) row.label = info.label;
  row.online_source = info.source;
  row.online_url = info.url;
}

// Estimates for the tempo, energy and key the file lacks, then where the others come from.
void apply_estimates(Row& row, const fs::path& path, const World& world) {
  // The tempo comes first because the energy estimate below receives it. The genre, perhaps just
  // filled in by the lookup, lets selon_style adapt the estimated tempo; when that gives nothing,
  // the raw estimate stands.
  if (row.bpm == 0.0 && world.estimate_bpm) {
    const auto estimated = world.estimate_bpm(path);
    if (estimated && estimated->first != 0.0) {
      row.bpm = tempo::selon_style(estimated->first, row.genre).value_or(estimated->first);
      row.bpm_source = "estimé";
      row.bpm_confidence = base::round_half_even(estimated->second, 2);
    }
  }
  if (row.energy == 0) {
    // Called without a test, unlike the two optional estimators, so an empty estimate would throw
    // std::bad_function_call. The tempo passed may still be 0.0.
    const int level = world.estimate(path, row.bpm);
    if (level != 0) {
      row.energy = level;
      row.energy_source = "estimée";
    }
  }
  if (row.key.empty() && world.estimate_key) {
    const auto estimated = world.estimate_key(path);
    if (estimated && !estimated->first.empty()) {
      row.key = estimated->first;
      row.key_source = "estimée";
      row.key_confidence = base::round_half_even(estimated->second, 2);
    }
  }
  // Must come after the estimates: a tempo or key that has no source by now was read from the file
  // itself.
  if (row.bpm != 0.0 && row.bpm_source.value_or("").empty()) row.bpm_source = "fichier";
  if (!row.key.empty() && row.key_source.value_or("").empty()) row.key_source = "fichier";
}

}  // namespace

Row describe(const fs::path& path, const rekordbox::Library& library, const std::set<std::string>& targets,
             const World& world) {
  Row row;
  row.path = path.string();
  row.name = path.filename().string();
  // Set before the tags are read, so that a row returned with an error still carries it.
  row.known = filing::is_known(path, filing::known_paths(library));

  tagfiles::Fields fields;
  try {
    fields = tagfiles::read_fields(path);
  } catch (const tagfiles::TagError& error) {
    row.error = std::string(UNREADABLE_PREFIX) + error.what();
    return row;
  } catch (const fs::filesystem_error& error) {
    row.error = std::string(UNREADABLE_PREFIX) + error.what();
    return row;
  }
  read_file_facts(row, path, fields);
  // The proposed names and audio facts are already in the row here; only the lookup, the estimates
  // and the playlists are spared.
  if (*row.known) {
    row.why = std::string(ALREADY_KNOWN);
    return row;
  }

  // A lookup needs both names, so a row lacking either goes on with the file's facts and the
  // estimates.
  if (!row.artist.empty() && !row.title.empty()) {
    // Offline, the row goes without online facts and says so; the next scan asks again,
    // since a failed lookup is never cached.
    try {
      if (const auto info = world.lookup(row.artist, row.title)) apply_lookup(row, *info);
    } catch (const lookup::ServicesUnreachable&) {
      row.notes.emplace_back(OFFLINE_NOTE);
    }
  }
  apply_estimates(row, path, world);

  // Runs last because the probe track for the proposals takes its genre, tempo, energy, year and
  // key from the row.
  row.suggestions = proposer_playlists(row, library, targets);
  // The proposals come best first, so the front one is preselected; an empty id means that there
  // was none.
  row.playlist_id = row.suggestions->empty() ? std::string() : row.suggestions->front().playlist_id;
  return row;
}

}  // namespace tessera::intake
