// tracklist (tracklist file reader): turns a tracklist file that a DJ uploads (rekordbox
// XML, Traktor NML, tab-, semicolon- or comma-separated spreadsheet, M3U/M3U8, plain text
// with one "Artist - Title" a line) into its tracks (artist, title, version label), the
// playlists of a rekordbox XML file as positions into those tracks, and the count of
// entries it dropped.
// The file is untrusted: its size is checked, decoding never fails, an XML document must
// be well-formed and reads no document type declaration (so no entity beyond XML's five
// and character references is ever expanded: a document that refers to another is
// refused), and every output count and length is bounded. A file is
// read as its bytes arrive, in one pass: an upload is never held whole, and what the
// reading holds is its result, the names of the open XML elements and the line, record
// or attribute value being read.
// Callers: the catalogue routes (api/catalogue_fichiers_api), the fuzz target, the bench.
// Thread-safety: pure functions of their input; a TracklistReader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::catalogue_fichiers {

// The largest file read (150 × 1024 × 1024 bytes, "150 Mo" to the user).
inline constexpr std::size_t MAX_OCTETS = 157286400;
// The most tracks one reading yields.
inline constexpr std::size_t MAX_PISTES = 30000;
// Every member of a track is cut to this many code points.
inline constexpr std::size_t kMaxMember = 1000;

inline constexpr std::string_view kFileTooLargeMessage = "Le fichier dépasse 150 Mo.";
inline constexpr std::string_view kXmlUnreadableMessage = "Le fichier XML est incomplet ou illisible.";
inline constexpr std::string_view kXmlRootMessage = "Choisis un XML rekordbox ou un NML Traktor.";
inline constexpr std::string_view kTooManyTracksMessage = "Cette collection dépasse 30 000 morceaux.";
inline constexpr std::string_view kNothingReadableMessage =
    "Aucun morceau lisible. Utilise une ligne « Artiste – Titre » ou des colonnes Artiste et Titre.";

// An input the user can fix: answered 400 with its French message by the routes.
struct InputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A tracklist track: artist, title without version label, version label.
struct TracklistTrack {
  std::string artiste, titre, remix;
  bool operator==(const TracklistTrack&) const = default;
};

// A playlist of a rekordbox XML file: its name and positions into the tracks.
struct ReadPlaylist {
  std::string nom;
  std::vector<std::size_t> indices;
  bool operator==(const ReadPlaylist&) const = default;
};

struct TracklistReading {
  std::vector<TracklistTrack> pistes;
  std::vector<ReadPlaylist> playlists;  // rekordbox XML only
  std::int64_t dropped = 0;             // entries without title, text lines without separator
};

// Reads a tracklist file as its bytes arrive: feed() them in order, in pieces of any size,
// then finish(). The reading is the one lire_tracklist gives for the whole file; the
// refusals it meets on the way are given by finish() only, in the order lire_tracklist
// checks them (the size first, then for XML a malformed document before a foreign root
// before too many tracks).
class TracklistReader {
 public:
  // `nom`: the file's name (only its extension is used).
  explicit TracklistReader(std::string_view nom);
  ~TracklistReader();
  TracklistReader(TracklistReader&&) noexcept;
  TracklistReader& operator=(TracklistReader&&) noexcept;

  // The next bytes of the file. Never throws InputError; past MAX_OCTETS bytes, or once a
  // refusal is certain, bytes are only counted.
  void feed(std::string_view bytes);
  // The reading, once every byte was fed. Throws InputError as lire_tracklist. Call once.
  TracklistReading finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a whole tracklist file: `raw` its bytes, `nom` its file name (only its extension
// is used). Throws InputError with the French message of the refusal (too large,
// unreadable XML, foreign XML root, more than MAX_PISTES tracks, nothing readable).
TracklistReading lire_tracklist(std::string_view raw, std::string_view nom);

// The bytes as UTF-8 text: UTF-16 in the byte order of a leading FF FE / FE FF mark,
// else UTF-8 without its mark; bytes that do not decode become U+FFFD. Never throws.
std::string decoder(std::string_view raw);

// Percent-decoding of %XX sequences; the bytes are read as UTF-8, bad ones becoming
// U+FFFD; "+" stays "+".
std::string percent_decode(std::string_view s);

}  // namespace tessera::catalogue_fichiers
