// The desktop shell's constants: window sizes, dialog filters, the folders put on PATH,
// the ffmpeg notice, and the settings read at the moment they are used.
// Thread-safety: constants; `site` reads the environment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/platform_words.hpp"

namespace desktop {

struct Size {
  int width;
  int height;
};
inline constexpr Size WINDOW_SIZE{1100, 860};
inline constexpr Size MIN_WINDOW_SIZE{720, 560};

inline constexpr std::string_view AUDIO_FILE_TYPES =
    "Morceaux audio (*.mp3;*.flac;*.m4a;*.aiff;*.aif;*.wav;*.ogg;*.opus)";
inline constexpr std::string_view REKORDBOX_DB_FILE_TYPES = "Base rekordbox (*.db)";

// Folders where package managers put command-line tools, put on PATH in this order when
// they exist on this machine.
inline constexpr std::array<std::string_view, 2> HOMEBREW_BIN_DIRS{"/opt/homebrew/bin", "/usr/local/bin"};

inline constexpr std::string_view FFMPEG_MISSING_HTML = R"(
<body style="font: 16px -apple-system; padding: 48px; background: #0b0c10; color: #e6e6e6">
<h2>ffmpeg est introuvable</h2>
<p>Tessera en a besoin pour découper l'audio. Dans le Terminal :</p>
<pre style="font-size: 15px">brew install ffmpeg</pre>
<p>Puis relancez Tessera.</p>
</body>
)";

// Files the page saves through the save dialog: the studio set's filter, the tracklist
// formats (key = extension, label = filter label) and the longest tracklist accepted, in
// characters.
inline constexpr std::string_view M3U8_FILE_TYPES = "Playlist M3U8 (*.m3u8)";
struct TracklistFormat {
  std::string_view key;
  std::string_view label;
};
inline constexpr std::array<TracklistFormat, 4> TRACKLIST_FORMATS{{
    {"txt", "Liste texte"},
    {"csv", "Tableur CSV"},
    {"xml", "Playlist rekordbox"},
    {"m3u8", "Playlist M3U8"},
}};
inline constexpr std::size_t TRACKLIST_MAX_CHARS = 4'000'000;
inline constexpr std::size_t TRACKLIST_NAME_MAX_CHARS = 150;
inline constexpr std::string_view DEFAULT_SET_NAME = "Set Quillmarsh";
inline constexpr std::string_view DEFAULT_TRACKLIST_NAME = "Mon set";
inline constexpr std::string_view INVALID_TRACKLIST = "Format de tracklist invalide.";

// The USB stick export: the source file's filter, the two refusals of the target and the
// confirmation's title and message parts (root name, then source file name, between them).
// The mount refusal names the folders the stick discovery scans (usb_mount_refusal):
// "/Volumes" on macOS, "/media/<user> ou /run/media/<user>" on Linux.
inline constexpr std::string_view XML_COLLECTION_FILE_TYPES = "Collection rekordbox (*.xml)";
inline constexpr std::string_view USB_MOUNT_REFUSAL_START = "Sélectionne la racine de la clé montée dans ";
inline constexpr std::string_view USB_VOLUME_REFUSAL =
    "Choisis une clé externe accessible en écriture et formatée en FAT ou exFAT.";
inline constexpr std::string_view USB_CONFIRM_TITLE = "Export USB expérimental";
inline constexpr std::string_view USB_CONFIRM_START = "Créer les deux bibliothèques sur « ";
inline constexpr std::string_view USB_CONFIRM_MIDDLE = " » depuis « ";
inline constexpr std::string_view USB_CONFIRM_END = " » ? Teste la clé sur ta platine avant un set.";

// The most columns the waveform preview takes from the preview section of rekordbox's
// .DAT files (the section's layout is the analysis-file reader's).
inline constexpr std::uint32_t kPreviewMaxColumns = 4096;

// The product's web site: the setting QUILLMARSH_SITE (scheme and host), else
// kDefaultSite; any trailing "/" is dropped. Read at each call, so that both settings
// files, loaded after the start, are seen.
inline constexpr std::string_view kDefaultSite = "https://quillmarsh.app";
std::string site();

// The phone sync from the window: the upload thread's name, the record's first message,
// and the fixed answers.
inline constexpr std::string_view SYNC_THREAD_NAME = "Synchro collection rekordbox";
inline constexpr std::string_view SYNC_FIRST_MESSAGE = "Lecture de la collection rekordbox…";
inline constexpr std::string_view SYNC_REPLACED = "Cette synchronisation est terminée ou a été remplacée.";
inline constexpr std::string_view SYNC_WAIT = "Attends la fin de l’envoi en cours avant de relire les corrections.";

// The window and notice title of an edition.
std::string app_name(bool publique);

// The review of the phone's corrections of a shared playlist.
inline constexpr std::string_view IMPORTED_XML_FILE_TYPES = "XML importé dans Quillmarsh (*.xml)";
inline constexpr std::string_view UNKNOWN_PLAYLIST = "Playlist inconnue.";
inline constexpr std::string_view SHARE_FIRST = "Partage d’abord cette playlist depuis " TESSERA_THE_COMPUTER ".";
inline constexpr std::string_view NOTHING_TO_APPLY = "Aucune correction à appliquer pour cet XML.";
inline constexpr std::string_view TAGS_DIALOG_TITLE = "Corriger les tags dans rekordbox";
inline constexpr std::string_view ORDER_DIALOG_TITLE = "Appliquer dans rekordbox";
inline constexpr std::string_view TAGS_DEFERRED = "Corrections de tags différées.";
// Operations listed in one order dialog; the rest are counted.
inline constexpr std::size_t SHOWN_OPERATIONS = 25;

}  // namespace desktop
