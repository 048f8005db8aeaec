// The export of the whole collection (master.db or a rekordbox XML file) to a blank USB
// stick: the source and the stick are checked, the toolkit writes a complete stick into a
// hidden staging folder ".quillmarsh-<random>" at the stick's root, both device indexes
// are read back and compared, and only then are the staged folders moved into place
// (`publier`), every move undone when anything fails. A record on the stick answers for a
// publication cut short, which the next export removes (publication.hpp). Called by the
// desktop bridge's `exporter_cle_usb` after its own volume checks and the user's
// confirmation. Uses the toolkit (zadidevi) below; nothing above but the desktop.
// Thread-safety: runs on the caller's thread and blocks it; no state. The publication
// holds a lock on the stick root (publication.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zadidevi/api.hpp"

namespace tessera::usbexport {

// A refusal of the export: its message is a French sentence for the DJ.
struct ExportRefused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The prefix of the staging folder's name in the stick root.
inline constexpr std::string_view kStagePrefix = ".quillmarsh-";

// What the export reaches outside the process; tests replace parts of it.
struct World {
  // Bytes available to the user on the file system holding the path.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space;
  // Renames within one volume (publication's moves and their undoing).
  std::function<void(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // The toolkit's write of a stick into the staging folder.
  std::function<zadidevi::WriteResult(const zadidevi::Library&, const std::filesystem::path&,
                                      const zadidevi::RekordboxUsbOptions&)>
      write_stick;
  // Whether a process with this id still runs (a leftover staging folder may be its own).
  std::function<bool(long pid)> process_alive;
  // Called before each change that a publication, its recovery or the removal of a
  // staging folder makes on the stick (the mark or the record written, the record
  // removed, a folder created, flushed or removed, an entry moved or removed); tests stop
  // the work there as a crash would. Empty: nothing.
  std::function<void()> before_change;
};
World real_world();

// The summary handed to the page.
struct ExportSummary {
  std::int64_t morceaux = 0;
  std::int64_t playlists = 0;
  std::vector<std::string> warnings;  // read and write warnings, repeats dropped
};

// Exports `source` (".db" in any case: a master.db; anything else: rekordbox XML) to the
// stick whose root is `racine`. Throws ExportRefused with the French reason (a source whose
// playlist folders or track elements nest too deep for the toolkit included; kExportRunning
// while a publication or a recovery runs on the stick), or the toolkit's, the readers' or
// the file system's own error. After any failure the root holds no new entry. The
// "Contents" and "PIONEER" of an interrupted publication of ours do not make the stick
// refused: once the source has passed its checks, that publication is removed (refused
// then with left_in_place_text when the DJ's own files stay in its folders), then the
// leftovers of killed exports (remove_leftovers, also run before a stick is refused as
// not blank), before the free space is counted. The staging folder (staging.hpp) is
// removed at the end, unless a record names it.
ExportSummary exporter(const std::filesystem::path& source, const std::filesystem::path& racine,
                       const World& world = real_world());

// Moves the staged "Contents" and "PIONEER" entries into `cible` ("rekordbox" last),
// then checks that export.pdb and exportLibrary.db read back alike (export.pdb alone when
// OneLibrary is switched off). `stage` lies directly in `cible` under kStagePrefix (else
// std::invalid_argument, nothing done); a "Contents" or "PIONEER" already in `cible` is
// another export's (ExportRefused(kExportRunning), nothing done). The staging folder's
// mark, listing what is about to move (staging.hpp), then the publication record
// (publication.hpp) are written before the first folder is created; the record is
// removed after the check. On any ordinary failure
// every step of the roll-back is attempted; the original error is rethrown, its message
// naming the steps of the roll-back that failed when some did (the record then stays for
// a recovery). Temporary copies of the record that a write cut short left are removed
// first. Throws ExportRefused(kExportRunning) when the root's lock is held. An
// interruption that is not an ordinary error passes through without roll-back.
void publier(const std::filesystem::path& stage, const std::filesystem::path& cible, const World& world = real_world());

// Whether the OneLibrary database is written and checked: only when the setting
// QUILLMARSH_ONELIBRARY is "on".
bool onelibrary_enabled();

// The options the export hands the toolkit: OneLibrary ON only when onelibrary_enabled()
// (else OFF), no rekordbox.xml, the device name `racine`'s last component, the toolkit's
// defaults otherwise (audio copied, waveforms measured or reused, unplayable formats
// converted to MP3).
zadidevi::RekordboxUsbOptions write_options(const std::filesystem::path& racine);

}  // namespace tessera::usbexport
