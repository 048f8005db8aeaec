// The texts a Linux user reads: no "Mac" he does not have, and the stick refusal names the
// folders the discovery really scans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/lexicon_live.hpp"
#include "api/rekordbox_api.hpp"
#include "base/paths.hpp"
#include "desktop/constants.hpp"
#include "desktop/desktop_api.hpp"
#include "support/temp_dir.hpp"
#include "tessera/catalogue_fichiers/export.hpp"
#include "tessera/collection_mobile/collection_mobile.hpp"
#include "tessera/lexicon/lexicon_reader.hpp"
#include "tessera/mesures_mobiles/cache.hpp"
#include "tessera/playlist_mobile/corrections.hpp"
#include "services/collection.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;

// Compares user-facing French sentences, character for character, with the wording expected on a
// Linux desktop. One test walks a table of constants from several modules; the other hands lists
// of mount roots to desktop::usb_mount_refusal, then takes the list from
// base::paths::stick_mount_roots. EXPECT_EQ lets a loop go on after a mismatch, so one run reports
// each differing text.
TEST(LinuxWords, TheComputerIsNamedWithoutMac) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The texts mix the curly and the straight apostrophe, SHARE_FIRST even within one sentence. The
  // comparison is exact, so swapping one for the other fails.
  const std::vector<Case> cases = {
      {services::kRekordboxMissing, "Rekordbox est introuvable sur cet ordinateur (base master.db absente)."},
      {tessera::lexicon::kNoLibrary, "Aucune bibliothèque Lexicon principale trouvée sur cet ordinateur."},
      {tessera::lexicon::live::kNotPaired, "Associe d’abord Quillmarsh à Lexicon sur cet ordinateur."},
      {desktop::SHARE_FIRST, "Partage d’abord cette playlist depuis l'ordinateur."},
      {tessera::collection_mobile::kBusy, "Une synchronisation de la collection est déjà en cours sur cet ordinateur."},
      {tessera::playlist_mobile::kChangedOnMac, " — playlist modifiée sur l'ordinateur."},
      {tessera::mesures_mobiles::kReadingName, "Lecture des tags des fichiers sur l'ordinateur"},
      {tessera::catalogue_fichiers::kNoFileFoundMessage,
       "Aucun fichier audio du set n’a été retrouvé sur cet ordinateur. La tracklist reste exportable en CSV ou en "
       "texte."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Roots are joined with commas, with « ou » before the last: three give "/a, /b ou /c". An empty
// list drops the whole « dans … » part.
TEST(LinuxWords, TheStickRefusalNamesTheScannedMountRoots) {
  struct Case {
    std::vector<fs::path> roots;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"/media/dj", "/run/media/dj"}, "Sélectionne la racine de la clé montée dans /media/dj ou /run/media/dj."},
      {{"/mnt/usb"}, "Sélectionne la racine de la clé montée dans /mnt/usb."},
      {{"/a", "/b", "/c"}, "Sélectionne la racine de la clé montée dans /a, /b ou /c."},
      {{}, "Sélectionne la racine de la clé montée."},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::usb_mount_refusal(c.roots), c.expected);

  // With no setting, the roots udisks mounts in for the user: what the refusal then says.
  ScopedEnv no_roots("USB_ROOTS", nullptr);
  // Fixed so that the expected per-user folders do not depend on the account running the test.
  ScopedEnv user("USER", "dj");
  EXPECT_EQ(desktop::usb_mount_refusal(base::paths::stick_mount_roots()),
            "Sélectionne la racine de la clé montée dans /media/dj ou /run/media/dj.");
}

}  // namespace
