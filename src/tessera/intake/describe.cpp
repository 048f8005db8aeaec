#include "tessera/intake/describe.hpp"

#include <nlohmann/json.hpp>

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

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first four characters of a year tag as a number, or 0.
int year_of(const std::string& tag) {
  const std::string head = tag.substr(0, 4);
  return all_digits(head) ? std::stoi(head) : 0;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void apply_lookup(Json& row, const lookup::TrackInfo& info) {
  if (all_digits(info.year)) {
    const bool trusted = info.year_confidence == lookup::SURE || info.year_confidence == lookup::PROBABLE;
    if (trusted && row["year"].get<int>() == 0) {
      row["year"] = std::stoi(info.year);
      row["year_confidence"] = info.year_confidence;
      std::string detail;
      for (const auto& [year, source] : info.year_sources) {
        if (!detail.empty()) detail += " \u00b7 ";
        detail += source + " " + year;
      }
      row["year_detail"] = detail;
    } else {
      row["year_online"] = std::stoi(info.year);
      row["year_confidence"] = info.year_confidence;
    }
  }
  if (!info.genre.empty() && info.genre_confidence == lookup::SURE && row["genre"].get<std::string>().empty()) {
    row["genre"] = info.genre;
    row["genre_confidence"] = lookup::SURE;
    row["genre_source"] = info.source;
  }
  if (!info.label.empty() && row["label"].get<std::string>().empty()) row["label"] = info.label;
  row["online_source"] = info.source;
  row["online_url"] = info.url;
}

}  // namespace

Json describe(const fs::path& path, const rekordbox::Library& library, const std::set<std::string>& targets,
              const World& world) {
  Json row = Json::object();
  row["path"] = path.string();
  row["name"] = path.filename().string();
  row["known"] = filing::is_known(path, filing::known_paths(library));

  tagfiles::Fields fields;
  try {
    fields = tagfiles::read_fields(path);
  } catch (const tagfiles::TagError& error) {
    row["error"] = std::string(UNREADABLE_PREFIX) + error.what();
    return row;
  } catch (const fs::filesystem_error& error) {
    row["error"] = std::string(UNREADABLE_PREFIX) + error.what();
    return row;
  }
  const auto field = [&fields](std::string_view name) {
    const std::string* value = fields.find(name);
    return value ? *value : std::string();
  };

  const cleaner::Proposal proposal = cleaner::propose(field("artist"), field("title"), path.stem().string());
  const tagfiles::DjMarks marks = tagfiles::read_dj_tags(path);
  const Json facts = audio_info(path);

  row["artist"] = proposal.artist;
  row["title"] = proposal.title;
  row["doubtful"] = proposal.doubtful;
  row["notes"] = proposal.notes;
  row["tag_artist"] = field("artist");
  row["tag_title"] = field("title");
  row["genre"] = field("genre");
  row["year"] = year_of(field("year"));
  row["label"] = field("label");
  row["comment"] = field("comment");
  row["energy"] = marks.energy;
  row["energy_source"] = marks.energy != 0 ? "Mixed In Key" : "";
  row["key"] = is_key_text(marks.key) ? marks.key : "";
  for (const auto& [name, value] : facts.items()) row[name] = value;

  const std::string new_name =
      cleaner::file_name_for(proposal.artist, proposal.title, lower_ascii(path.extension().string()));
  row["new_name"] = new_name.empty() ? path.filename().string() : new_name;

  if (row["known"].get<bool>()) {
    row["why"] = ALREADY_KNOWN;
    return row;
  }

  if (!proposal.artist.empty() && !proposal.title.empty()) {
    // Offline, the row simply goes without online facts; the next scan asks again, since a
    // failed lookup is never cached.
    try {
      if (const auto info = world.lookup(proposal.artist, proposal.title)) apply_lookup(row, *info);
    } catch (const lookup::ServicesUnreachable&) {
    }
  }

  if (row["bpm"].get<double>() == 0.0 && world.estimate_bpm) {
    const auto estimated = world.estimate_bpm(path);
    if (estimated && estimated->first != 0.0) {
      row["bpm"] = tempo::selon_style(estimated->first, row["genre"].get<std::string>()).value_or(estimated->first);
      row["bpm_source"] = "estimé";
      row["bpm_confidence"] = round_half_even(estimated->second, 2);
    }
  }
  if (row["energy"].get<int>() == 0) {
    const int level = world.estimate(path, row["bpm"].get<double>());
    if (level != 0) {
      row["energy"] = level;
      row["energy_source"] = "estimée";
    }
  }
  if (row["key"].get<std::string>().empty() && world.estimate_key) {
    const auto estimated = world.estimate_key(path);
    if (estimated && !estimated->first.empty()) {
      row["key"] = estimated->first;
      row["key_source"] = "estimée";
      row["key_confidence"] = round_half_even(estimated->second, 2);
    }
  }
  if (row["bpm"].get<double>() != 0.0 && row.value("bpm_source", std::string()).empty()) row["bpm_source"] = "fichier";
  if (!row["key"].get<std::string>().empty() && row.value("key_source", std::string()).empty()) {
    row["key_source"] = "fichier";
  }

  const std::vector<Json> suggestions = proposer_playlists(row, library, targets);
  row["suggestions"] = suggestions;
  row["playlist_id"] = suggestions.empty() ? std::string() : suggestions.front().at("playlist_id").get<std::string>();
  return row;
}

}  // namespace tessera::intake
