// manifeste (update manifest): what decides whether an update manifest can be trusted and
// what it offers: the updater's settings, the Ed25519 check of the maker's signature
// (OpenSSL, with the strict encoding checks done first), the manifest's fields with
// their French refusals, version strings and their order, the system-version rule, and
// the installed application folder with its version and identifier.
// On Linux an application folder holds the program "quillmarsh", its resources, a
// "VERSION" file and an "APP_ID" file: they stand for the bundle and its Info.plist.
// Callers: the updater (maj.hpp), the package checks (paquet.hpp).
// Thread-safety: pure functions; settings are values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::maj {

// A manifest, version or package refused; what() is the French message shown as is.
class MajRefusee : public std::runtime_error {
 public:
  explicit MajRefusee(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr std::int64_t TAILLE_MAX = 629145600;  // 600 MiB, the largest package announced
inline constexpr double VERIFIER_TOUTES_LES = 21600;   // seconds between background checks
inline constexpr std::string_view kStoragePath = "/storage/v1/object/public/mac/";
inline constexpr std::string_view kVersionFile = "VERSION";
inline constexpr std::string_view kAppIdFile = "APP_ID";
inline constexpr std::string_view kProgramName = "quillmarsh";

// The updater's settings, read from the environment when the updater is made.
struct MajSettings {
  std::vector<std::uint8_t> public_key;  // CLE_PUBLIQUE decoded from base64 (any length)
  std::string channel;                     // QUILLMARSH_MAJ_CANAL when set (even empty), else "maj"
  std::string storage;                     // SUPABASE_URL + kStoragePath
  std::string manifeste_url;               // storage + channel + "/manifeste.json"
  std::string bundle_id;                   // BUNDLE_ID
  std::string download_page;               // QUILLMARSH_DOWNLOAD_PAGE
  std::filesystem::path dossier;           // APP_SUPPORT_DIR / "maj"
  std::filesystem::path ca_file;           // the cloud's CA file, the only trust
};
MajSettings maj_settings();

// Standard base64 with its "=" padding, nothing else; none when not.
std::optional<std::vector<std::uint8_t>> base64_strict(std::string_view text);

// True only for a valid Ed25519 signature (RFC 8032, no context) of `message` by `cle`
// (32 bytes), with s < L and both points canonically encoded (y < p; x = 0 only with
// the sign bit clear). Never throws.
bool signature_valide(const std::vector<std::uint8_t>& cle, std::string_view message,
                      const std::vector<std::uint8_t>& signature);

// The one to four numbers of a version string. Throws MajRefusee
// "Version illisible : '<text>'." for anything else.
std::vector<int> version_tuple(std::string_view version);
// Whether `distante` is strictly newer than `locale` (shorter one padded with zeros).
bool plus_recente(std::string_view distante, std::string_view locale);

// The checked manifest proper, from the envelope's bytes. `cle` replaces the settings'
// key when not empty. Throws MajRefusee with the French reason; a signed text that is
// not a JSON object throws nlohmann::json::exception.
nlohmann::json lire_manifeste(std::string_view brut, const MajSettings& settings,
                              const std::vector<std::uint8_t>& cle = {});

// The C library's version (gnu_get_libc_version), standing for the system version.
std::string system_version();
// Whether the current system version (`actuelle` when not empty) is at least `minimum`.
// Throws MajRefusee for a malformed version.
bool macos_compatible(std::string_view minimum, std::string_view actuelle = {});

// The installed application folder: the resolved executable's folder when it holds a
// VERSION file; none otherwise (a development tree). `executable` empty: /proc/self/exe.
std::optional<std::filesystem::path> app_en_cours(const std::filesystem::path& executable = {});

// What an application folder says of itself; absent members when unreadable.
struct Infos {
  std::optional<std::string> version;      // VERSION, trimmed
  std::optional<std::string> identifiant;  // APP_ID, trimmed
};
Infos infos(const std::filesystem::path& app);

// The text form a manifest check reads: a string itself, null or absent "None", any
// other value its plain text form.
std::string member_text(const nlohmann::json& object, const char* member);

// What a manifest announces of its package, as the package checks compare it.
struct AnnouncedPackage {
  std::string sha256;      // member_text of "sha256"
  std::string version;     // member_text of "version"
  std::uint64_t size = 0;  // "taille" when a whole number above 0, at most TAILLE_MAX; else 0
};
AnnouncedPackage announced_package(const nlohmann::json& manifeste);

}  // namespace tessera::maj
