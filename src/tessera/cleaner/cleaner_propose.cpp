/*
 * Works out an artist and a title from two readings of a track, the cleaned tags and the cleaned
 * file stem split at its dash, and builds file names. The propose overloads end in one internal
 * function, proposal, and differ in how much cleaning the caller has already done. It lets choose
 * pick between the readings, removes an artist repeated at the head of the title, puts a version
 * label in round brackets and drops duplicate notes. The order matters: the version is read from
 * the title left once the artist is gone.
 */
#include <algorithm>

#include "tessera/cleaner/cleaner.hpp"
#include "tessera/cleaner/cleaner_regex.hpp"
#include "tessera/cleaner/remix.hpp"
#include "base/text.hpp"

namespace tessera::cleaner {
namespace {

constexpr std::string_view kNoteArtistFromTitle = "artiste extrait du titre";
constexpr std::string_view kNoteFromFileName = "titre et artiste repris du nom de fichier";
constexpr std::string_view kNoteDraftIgnored = "étiquette de travail ignorée";
constexpr std::string_view kNoteDisagree = "étiquettes et nom de fichier en désaccord : à vérifier";
constexpr std::string_view kNoteRepeatedArtist = "artiste répété retiré du titre";
constexpr std::string_view kNoteVersion = "version mise entre parenthèses";
constexpr std::string_view kNoteUnknownArtist = "artiste inconnu : à identifier";

constexpr double kAgreementRatio = 0.5;

// What a file name part loses at its ends: blanks and full stops.
constexpr std::u32string_view kFilePartEdges = U" .";

// patterns() fills these by position and they share one type, so members and initialisers must be
// reordered together; a mismatch would still compile.
struct Patterns {
  base::Regex artist_title;
  // Used with fullmatch on the trimmed stem: "Track 01", "audio_3" and "12" match, "Track One"
  // does not.
  base::Regex uninformative_name;
  // Whole words in any case: "Final" counts, "Finale" does not.
  base::Regex draft_word;
  base::Regex forbidden_in_file_name;
  base::Regex word;
  base::Regex spaces;
};

const Patterns& patterns() {
  static const Patterns p{
      compile(R"(\s[-–—]\s)", false),
      compile(R"(^(?:track|piste|audio|untitled|sans titre|new recording)?[\s_\-]*\d*$)", true),
      compile(R"(\b(?:test|demo|wip|bounce|final|master)\b)", true),
      compile(R"([\\?*"<>|\x{00}-\x{1f}\x{7f}])", false),
      compile(R"([^\W_]+)", false),
      compile(R"(\s+)", false),
  };
  return p;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out += ' ';
  out += b;
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& notes) {
  to.insert(to.end(), notes.begin(), notes.end());
}

// Slash and colon are replaced before the forbidden characters are deleted, so they leave a
// visible separator: "A/B: Live" becomes "A-B - Live".
std::string file_part(std::string_view s) {
  std::string part(s);
  std::string out;
  for (char c : part) {
    if (c == '/') {
      out += '-';
    } else if (c == ':') {
      out += " -";
    } else {
      out += c;
    }
  }
  out = patterns().forbidden_in_file_name.replace_all(out, "");
  // Must follow the removal, which can bring two blanks together: "A ? B" has lost its question
  // mark by now and becomes "A B".
  out = patterns().spaces.replace_all(out, " ");
  return base::text::strip_chars(out, kFilePartEdges);
}

}  // namespace

namespace detail {

// Cuts at the first spaced dash, so "A - B - C" gives "A" and "B - C"; the hyphen of "Re-Entry"
// has no blanks around it and does not cut.
std::pair<std::string, std::string> split_artist_title(std::string_view input) {
  const auto m = patterns().artist_title.search(input);
  if (!m) return {"", std::string(input)};
  const std::string before = base::text::strip(input.substr(0, m->begin()));
  const std::string after = base::text::strip(input.substr(m->end()));
  if (before.empty() || after.empty()) return {"", std::string(input)};
  // "Blue - Bob Remix" must not make "Blue" an artist. Comparing the base title with `before`
  // limits this to a label that follows the first dash: "Nova - Blue - Bob Remix" has the base
  // "Nova - Blue" and is still split after "Nova".
  if (input.find('(') == std::string_view::npos) {
    const auto info = remix::parse_remix(input);
    if (info.is_remix && info.base_title == before) return {"", std::string(input)};
  }
  return {before, after};
}

// The underscore separates words here, and a repeated word counts once because the result is a
// set.
std::set<std::string> name_words(std::string_view s) {
  std::set<std::string> words;
  for (const auto& m : patterns().word.find_all(base::text::lower(s))) words.insert(m.str());
  return words;
}

// Dividing by the smaller set lets a short name agree with a longer one: "Nova Blue" against "Nova
// Blue Sky" shares 2 of 2 words. The test for empty sets also prevents a division by zero.
bool agree(std::string_view first, std::string_view second) {
  const auto a = name_words(first);
  const auto b = name_words(second);
  if (a.empty() || b.empty()) return false;
  std::size_t shared = 0;
  for (const auto& w : a) shared += b.count(w);
  return static_cast<double>(shared) / static_cast<double>(std::min(a.size(), b.size())) >= kAgreementRatio;
}

Named from_tags(std::string_view artist_tag, std::string_view title_tag) { return from_tags(explain(artist_tag), title_tag); }

Named from_tags(const Cleaning& artist, std::string_view title_tag) { return from_cleaned_tags(artist, explain(title_tag)); }

// The title is split only when the artist tag gave nothing; a present artist tag is never replaced
// here. Notes keep the order artist, title, split.
Named from_cleaned_tags(const Cleaning& artist, Cleaning title) {
  Named out{artist.value, std::move(title.value), artist.notes};
  append(out.notes, title.notes);
  if (!out.title.empty() && out.artist.empty()) {
    auto [a, t] = split_artist_title(out.title);
    if (!a.empty()) {
      out.artist = std::move(a);
      out.title = std::move(t);
      out.notes.emplace_back(kNoteArtistFromTitle);
    }
  }
  return out;
}

// Decides in order: no tag title, draft tags, agreement, then disagreement. The first case that
// applies wins, and only disagreement sets `doubtful`.
Choice choose(const Named& tags, const Named& name, std::string_view raw_stem) {
  std::vector<std::string> name_notes{std::string(kNoteFromFileName)};
  append(name_notes, name.notes);
  // The file name supplies the title, but an artist found in the tags is still preferred to the
  // one in the file name.
  if (tags.title.empty()) {
    std::vector<std::string> notes = tags.notes;
    append(notes, name_notes);
    return Choice{tags.artist.empty() ? name.artist : tags.artist, name.title, std::move(notes), false};
  }
  const auto& p = patterns();
  // Every part of the uninformative pattern is optional: a blank stem, what a collection
  // proposes from for every track, matches it without asking.
  const std::string stem = base::text::strip(raw_stem);
  const bool uninformative = stem.empty() || p.uninformative_name.fullmatch(stem).has_value();
  // The draft words are looked for only where they can change the choice: a collection
  // proposes from the tags alone, with an empty (uninformative) stem, for every track.
  const bool draft = !uninformative && !name.artist.empty() && !name.title.empty() &&
                     p.draft_word.contains(joined(tags.artist, tags.title)) &&
                     !p.draft_word.contains(joined(name.artist, name.title));
  // Reached only when the file name gives both artist and title and holds no draft word itself.
  // Tags with the title "Test" thus yield to "Nova - Blue", but not to "Nova - Blue demo".
  if (draft) {
    name_notes.emplace_back(kNoteDraftIgnored);
    return Choice{name.artist, name.title, std::move(name_notes), false};
  }
  if (uninformative || agree(joined(tags.artist, tags.title), joined(name.artist, name.title)))
    return Choice{tags.artist, tags.title, tags.notes, false};
  // On disagreement the tags win if they name an artist; otherwise the file name's pair is taken.
  // Both results are marked for checking.
  if (!tags.artist.empty()) {
    std::vector<std::string> notes = tags.notes;
    notes.emplace_back(kNoteDisagree);
    return Choice{tags.artist, tags.title, std::move(notes), true};
  }
  name_notes.emplace_back(kNoteDisagree);
  return Choice{name.artist, name.title, std::move(name_notes), true};
}

}  // namespace detail

namespace {

// `title` is clean_title(title_tag) when the caller holds it, else null.
Proposal proposal(const Cleaning& artist_tag, std::string_view title_tag, std::string_view stem,
                  remix::RemixInfo* version = nullptr, const CleanedTitle* title_cleaned = nullptr) {
  // The `true` turns on the file-name rules, such as dropping a leading track number, before the
  // split; otherwise the number would end up in the artist.
  Cleaning cleaned_stem = explain(stem, true);
  auto [name_artist, name_title] = detail::split_artist_title(cleaned_stem.value);
  const detail::Named tags = title_cleaned ? detail::from_cleaned_tags(artist_tag, title_cleaned->cleaning)
                                           : detail::from_tags(artist_tag, title_tag);
  const detail::Named name{std::move(name_artist), std::move(name_title), std::move(cleaned_stem.notes)};
  detail::Choice choice = detail::choose(tags, name, stem);
  std::string artist = std::move(choice.artist);
  std::string title = std::move(choice.title);
  std::vector<std::string> notes = std::move(choice.notes);

  if (!artist.empty()) {
    // The comparison ignores case and includes the dash, so the artist "Nova" is removed from
    // "NOVA - Blue" but not from "Nova Blue".
    const std::string head = base::text::lower(artist) + " - ";
    const std::string lowered = base::text::lower(title);
    if (lowered.compare(0, head.size(), head) == 0) {
      // Drop as many code points as the artist has plus three (" - ").
      const std::u32string cps = base::text::to_u32(title);
      // Counted in code points because lower-casing can change byte lengths and the cut is made in
      // the original title. "Zoé - Nuit" loses 3 + 3 = 6 code points and leaves "Nuit". The
      // std::min below keeps substr from throwing.
      const std::size_t drop = base::text::to_u32(artist).size() + 3;
      title = base::text::strip(base::text::to_utf8(cps.substr(std::min(drop, cps.size()))));
      notes.emplace_back(kNoteRepeatedArtist);
    }
  }
  // The proposed title is most often the cleaned tag itself, whose version the caller read.
  auto info = title_cleaned && title == title_cleaned->cleaning.value ? title_cleaned->version : remix::parse_remix(title);
  // "Blue - Bob Remix" and "Blue [Bob Remix]" both become "Blue (Bob Remix)". A title that already
  // holds the label in round brackets is left alone, and so is one with nothing besides its label.
  if (info.is_remix && !info.base_title.empty() &&
      title.find("(" + info.remix_label + ")") == std::string::npos) {
    title = info.base_title + " (" + info.remix_label + ")";
    notes.emplace_back(kNoteVersion);
    // The title moved its label: its version is read again from the title given.
    if (version != nullptr) info = remix::parse_remix(title);
  }
  if (version != nullptr) *version = std::move(info);
  if (artist.empty()) notes.emplace_back(kNoteUnknownArtist);

  // A linear search keeps the first occurrence of each note, and so their order; a set would lose
  // it.
  std::vector<std::string> unique;
  for (auto& n : notes)
    if (std::find(unique.begin(), unique.end(), n) == unique.end()) unique.push_back(std::move(n));
  // Must be computed before the return statement moves `artist` away.
  const bool doubtful = choice.doubtful || artist.empty();
  return Proposal{std::move(artist), std::move(title), std::move(unique), doubtful};
}

}  // namespace

Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem) {
  return proposal(explain(artist_tag), title_tag, stem);
}

// The returned reference stays valid while the cache lives, since an unordered_map does not move
// its elements when it grows. The lookup takes the view directly, so a known artist costs no
// string copy.
const Cleaning& ArtistCleanings::of(std::string_view artist_tag) {
  if (const auto found = known_.find(artist_tag); found != known_.end()) return found->second;
  return known_.emplace(std::string(artist_tag), explain(artist_tag)).first->second;
}

Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem,
                 ArtistCleanings& artists) {
  return proposal(artists.of(artist_tag), title_tag, stem);
}

Proposal propose(std::string_view artist_tag, std::string_view title_tag, std::string_view stem,
                 ArtistCleanings& artists, remix::RemixInfo& version) {
  return proposal(artists.of(artist_tag), title_tag, stem, &version);
}

Proposal propose(const Cleaning& artist, std::string_view title_tag, std::string_view stem, remix::RemixInfo& version) {
  return proposal(artist, title_tag, stem, &version);
}

CleanedTitle clean_title(std::string_view title_tag) {
  // The version starts empty because it has to be parsed from the cleaned text, the same text
  // proposal compares with before reusing it.
  CleanedTitle out{explain(title_tag), {}};
  out.version = remix::parse_remix(out.cleaning.value);
  return out;
}

Proposal propose(const Cleaning& artist, const CleanedTitle& title, std::string_view stem, remix::RemixInfo& version) {
  // The empty title tag is never read: the non-null `title` pointer takes its place.
  return proposal(artist, {}, stem, &version, &title);
}

// The limit is spent on the extension first: ".flac" takes 5 of the 200 characters and leaves 195
// for the name. The extension is appended as given, never cut.
std::string file_name_for(std::string_view artist, std::string_view title, std::string_view extension) {
  const std::string artist_part = file_part(artist);
  const std::string title_part = file_part(title);
  if (title_part.empty()) return {};
  const std::string name = artist_part.empty() ? title_part : artist_part + " - " + title_part;
  const std::size_t ext_length = base::text::length(extension);
  // An extension longer than the limit leaves no room for the name rather than wrapping.
  const std::size_t room = ext_length >= MAX_FILE_NAME_LENGTH ? 0 : MAX_FILE_NAME_LENGTH - ext_length;
  const std::u32string cps = base::text::to_u32(name);
  // Cutting code points rather than bytes cannot split a UTF-8 character.
  std::string kept = base::text::to_utf8(cps.substr(0, std::min(room, cps.size())));
  // Only the end is trimmed here, of blanks and full stops.
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '.')) kept.pop_back();
  return kept + std::string(extension);
}

}  // namespace tessera::cleaner
