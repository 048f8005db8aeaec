// The two editions made from one code base: the personal edition "perso" (the default)
// and the public edition "publique". The edition is decided once, before any settings
// file is read, from the file "edition.txt" shipped with the application, else the
// variable MIRABEL_EDITION; it never changes while the process runs.
// Thread-safety: EDITION()/PUBLIQUE() decide on first call (thread-safe static); call
// them first on the start-up thread.
#pragma once

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::edition {

inline constexpr std::string_view kPersonalEdition = "perso";
inline constexpr std::string_view kPublicEdition = "publique";
inline constexpr std::string_view kPersonalTitle = "Mira Bel (By Tindercastle)";
inline constexpr std::string_view kPublicTitle = "Quillmarsh";

// The endpoints the public edition answers with 404.
const std::set<std::string>& RESERVEES();
// The route groups only the personal edition mounts.
inline constexpr std::array<std::string_view, 4> BLUEPRINTS_RESERVES{"chemistry", "calibration", "mixrec",
                                                                     "releases"};

// The edition named by the first of `folders` that holds a regular file "edition.txt"
// (its whole content, trimmed), else by MIRABEL_EDITION (trimmed); "perso" when empty.
// Throws std::runtime_error with a French message when the file exists but cannot be
// read or is not UTF-8.
std::string lire_edition(const std::vector<std::filesystem::path>& folders);

// The folders searched by the running program: the executable's folder, then the
// application's root folder.
std::vector<std::filesystem::path> edition_folders();

// The edition of this process, decided at the first call.
const std::string& EDITION();
// True exactly when the edition is "publique" (case-sensitive).
bool PUBLIQUE();
// The window and page title of an edition.
std::string_view titre(bool publique);

}  // namespace tessera::edition
