tessera_test(tags_tests LABEL tags SOURCES
  tessera/tags/tagfiles_test.cpp
  tessera/tags/tagfiles_junk_test.cpp
  tessera/tags/tagfiles_cover_test.cpp
  tessera/tags/tagfiles_scan_test.cpp
  tessera/tags/tagfiles_batch_test.cpp
  tessera/tags/tagfiles_exiftool_test.cpp
  api/cleaner_forms_test.cpp
  LIBS PkgConfig::TAGLIB)

# Tag saves against damaged, hostile and unusual files, and the exact names each field is
# stored under, read back from the bytes.
tessera_test(tags_hardening_tests LABEL hardening SOURCES
  tessera/tags/tagfiles_hardening_test.cpp
  LIBS PkgConfig::TAGLIB)
