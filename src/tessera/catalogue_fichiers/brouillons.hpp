// brouillons (catalogue set drafts): one draft of the catalogue set being built per
// signed-in account, kept in "brouillons-catalogue.sqlite3" of the application-support
// folder and shared by every account used on this computer. The draft is checked whole
// before it replaces the account's earlier one.
// Callers: the catalogue routes (api/catalogue_fichiers_api).
// Thread-safety: every call opens its own connection and transaction; SQLite's file
// locks serialise writers (each waits up to 5 seconds), the last commit wins.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::catalogue_fichiers {

// The most bytes of a draft request's body, read or declared.
inline constexpr std::size_t kMaxDraftBytes = 2'000'000;
// The most catalogue tracks of one set.
inline constexpr std::size_t kMaxSetTracks = 200;

inline constexpr std::string_view kNoAccountDraftMessage = "Connecte ton compte pour retrouver ton brouillon.";
inline constexpr std::string_view kDraftTooLargeMessage = "Brouillon trop volumineux.";
inline constexpr std::string_view kSetTracksMessage = "Le set peut contenir jusqu’à 200 morceaux du catalogue.";
inline constexpr std::string_view kNameShapeMessage = "Le nom ou la trajectoire du set est invalide.";
inline constexpr std::string_view kOperationMessage = "Identifiant de brouillon invalide.";

// "brouillons-catalogue.sqlite3" directly in `app_support`.
std::filesystem::path BROUILLONS(const std::filesystem::path& app_support);

// The account identity drafts are filed under: the address trimmed and case-folded
// (so "DJ@X.fr " and "dj@x.fr" share one draft). Empty when no account is signed in.
std::string identite(std::string_view email);

// Whether `text` reads as a UUID: 32 hexadecimal digits in either case, grouped by
// hyphens or not, within braces or after "urn:uuid:".
bool is_uuid(std::string_view text);
// The canonical lower-case 8-4-4-4-12 form; throws std::invalid_argument otherwise.
std::string canonical_uuid(std::string_view text);

// The stored text of the draft `corps` (members "nom", "forme", "morceaux", "operation",
// "enregistre" in this order, each null when absent, others dropped; UTF-8 on one line).
// Throws InputError with the French message of the first check that fails.
std::string draft_text(const nlohmann::ordered_json& corps);

// The stored draft text of `compte` (an identity), none when it has none. Creates the
// folder, the database and its table when missing. Throws base::sql::Error.
std::optional<std::string> read_draft(const std::filesystem::path& db, const std::string& compte);
// Replaces the draft of `compte` by `contenu` in one transaction. Throws base::sql::Error.
void write_draft(const std::filesystem::path& db, const std::string& compte, const std::string& contenu);

}  // namespace tessera::catalogue_fichiers
