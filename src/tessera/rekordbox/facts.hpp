// Facts about rekordbox itself that readers and the write engine both need: which
// database versions may be written, the change counter's registry key, and the rule
// that says whether rekordbox's cloud library sync is on.
// Callers: the collection catalogue and the sync-state audit (readers), the batch engine
// and the write transaction. Thread-safety: plain functions over their arguments.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::rekordbox {

inline constexpr std::string_view DB_VERSION = "6000";
// The database versions that may be written, with why they are trusted.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> VALIDATED_VERSIONS{{
    {DB_VERSION, "rekordbox 6 et 7 (essais sur copie de la bibliothèque de rekordbox 7.2.19)"},
}};

// agentRegistry.registry_id of rekordbox's change counter.
inline constexpr std::string_view COUNTER = "localUpdateCount";

inline constexpr std::string_view kSyncSetting = R"re(name="EnableLibrarySync" val="(\d+)")re";

// rekordbox's settings file of the installation in use (INSTALLATION().settings), read
// only. A write to another library takes installation_of(that library).settings instead.
std::filesystem::path SETTINGS();

// The text of a rekordbox3.settings file as UTF-8, in the encodings a Windows program
// writes it: UTF-16 little- or big-endian after its byte-order mark (an unpaired surrogate,
// or an odd last byte, becomes U+FFFD), UTF-8 after its mark (the mark dropped), else the
// bytes as they are.
std::string settings_text(std::string_view raw);

// The one rule for rekordbox's cloud library sync, shared by the write preflight and the
// sync-state audit: the first match of kSyncSetting in settings_text(`settings`) (the
// bytes of rekordbox3.settings) decides; no match counts as on, and only the digits
// exactly "0" count as off ("00", "1" are on).
bool cloud_sync_enabled(std::string_view settings);

// Nothing when exactly one DBVersion is given and it is validated; else the refusal
// "Cette version de la base rekordbox (<found>) n'a pas encore été validée par
// l'application : lecture seule, rien n'est écrit. Versions validées : 6000." where
// <found> is the texts joined by ", ", or "inconnue" when that join is empty.
std::optional<std::string> version_refusal(const std::vector<std::string>& versions);

}  // namespace tessera::rekordbox
