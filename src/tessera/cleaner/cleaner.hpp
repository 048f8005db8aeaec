// The tag cleaner's rules: the cleaning of artist and title texts (and of file stems),
// of the other free-text fields, of comments and of years, each change explained by a
// short French note; and the proposal of an artist, a title and a file name for an
// audio file from its tags and its file name.
// Callers: the tag scans and the batch rename, the cleaner's routes, the correction
// recipes, and the features that name tracks (collection manager, intake, duplicates,
// owned tracks, health checks, enrichment jobs).
// Builds on the mix's models alone, never on rekordbox: the tag, online and filing features
// use it without reaching the write engine (the recipes that write sit in tessera/recettes).
// Thread-safety: pure functions over patterns compiled once; any thread, no lock.
// Sources: cleaner.cpp (text rules), cleaner_propose.cpp (proposal and file names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/regex.hpp"
#include "tessera/cleaner/remix.hpp"

namespace tessera::cleaner {

// A cleaned text and one French note per change, in the order the changes were made.
struct Cleaning {
  std::string value;
  std::vector<std::string> notes{};
  bool operator==(const Cleaning&) const = default;
};

// The earliest year clean_year accepts.
inline constexpr std::int64_t EARLIEST_YEAR = 1900;

// Cleans an artist or title text: symbols, underscores, web addresses, key/energy/tempo
// annotations, working-title and advertising words, brackets, "feat", a bare trailing
// version; with `is_file_name` also a leading track number, a copy number and a
// trailing key and tempo. A text that would be emptied by those removals stays as
// written (tidied, less web addresses, underscores and symbols). Never throws.
Cleaning explain(std::string_view text, bool is_file_name = false);
// The value of explain.
std::string clean_text(std::string_view text, bool is_file_name = false);
// The lighter cleaning of other free-text fields (album, label, genre...): symbols,
// underscores, web addresses, empty and advertising brackets, advertising phrases.
Cleaning clean_field(std::string_view text);
// A comment trimmed and otherwise unchanged, or emptied ("publicité retirée") when it
// holds a web address or advertising.
Cleaning clean_comment(std::string_view text);
// One four-digit year between EARLIEST_YEAR and `latest` (default: next calendar year
// of the local date), the first one written; else empty with a note.
Cleaning clean_year(std::string_view text, std::optional<std::int64_t> latest = std::nullopt);

// A leading track number of a title ("01 - ", "1. ", "A1) "), case-sensitive. The
// correction recipes remove its first match.
const base::Regex& TRACK_NUMBER_RE();

// ---------------------------------------------------------------------------
// Proposal (cleaner_propose.cpp)

// What propose gives: the artist and title a track should carry, the notes of every
// change (each once, at its first place) and whether the user should check it.
struct Proposal {
  std::string artist;
  std::string title;
  std::vector<std::string> notes{};
  bool doubtful = false;
  bool operator==(const Proposal&) const = default;
};

// The longest file name, extension included, in characters.
inline constexpr std::size_t MAX_FILE_NAME_LENGTH = 200;

// The artist and title proposed from the artist tag, the title tag and the file stem
// (file name without folder and extension). Never throws.
Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem);

// The cleanings of the artist tags that one thread's proposals met, given again: a
// collection names each artist on many tracks. Grows with the artists met; one per
// thread, never shared.
class ArtistCleanings {
 public:
  // explain(artist_tag), cleaned once.
  const Cleaning& of(std::string_view artist_tag);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Cleaning, Hash, std::equal_to<>> known_;
};
// propose(artist_tag, title_tag, stem), the artist tag cleaned through `artists`.
Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem,
                 ArtistCleanings& artists);
// The same, with remix::parse_remix of the proposed title in `version`: the proposal has
// parsed it already, and a grouping of the whole collection reads both.
Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem,
                 ArtistCleanings& artists, remix::RemixInfo& version);
// The same, the artist tag already cleaned: `artist` is explain(artist_tag). A grouping
// cleans each artist of the collection once for all its workers.
Proposal propose(const Cleaning& artist, std::string_view title_tag, std::string_view stem, remix::RemixInfo& version);

// A title tag cleaned, with the version its cleaned text names: what a proposal reads of
// the title tag alone. A collection gives one title to many tracks, and a grouping cleans
// each title once for all of them.
struct CleanedTitle {
  Cleaning cleaning;         // explain(title_tag)
  remix::RemixInfo version;  // remix::parse_remix(cleaning.value)
};
CleanedTitle clean_title(std::string_view title_tag);
// The same proposal again, the title tag cleaned too: `title` is clean_title(title_tag).
Proposal propose(const Cleaning& artist, const CleanedTitle& title, std::string_view stem, remix::RemixInfo& version);

// "<artist> - <title><extension>" (the title part alone without an artist), without
// the characters file systems refuse, cut to MAX_FILE_NAME_LENGTH characters; the empty
// text when the title gives nothing. `extension` carries its dot.
std::string file_name_for(std::string_view artist, std::string_view title, std::string_view extension);

// The proposal's steps, public for the callers that need one of them and for tests.
namespace detail {
struct Named {
  std::string artist;
  std::string title;
  std::vector<std::string> notes{};
};
struct Choice {
  std::string artist;
  std::string title;
  std::vector<std::string> notes{};
  bool doubtful = false;
  bool operator==(const Choice&) const = default;
};
// (artist, title) split at the first " - " (or en/em dash between white space); an empty
// artist and the text unchanged when the dash introduces a version or a side is empty.
std::pair<std::string, std::string> split_artist_title(std::string_view text);
// The lower-cased runs of letters and digits.
std::set<std::string> name_words(std::string_view text);
// True when the shared words are at least half of the smaller word set (none: false).
bool agree(std::string_view first, std::string_view second);
Named from_tags(std::string_view artist_tag, std::string_view title_tag);
// from_tags with the artist tag already cleaned.
Named from_tags(const Cleaning& artist, std::string_view title_tag);
// from_tags with both tags already cleaned: `title` is explain(title_tag).
Named from_cleaned_tags(const Cleaning& artist, Cleaning title);
Choice choose(const Named& tags, const Named& name, std::string_view raw_stem);
}  // namespace detail

}  // namespace tessera::cleaner
