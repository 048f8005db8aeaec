tessera_test(tags_tests LABEL tags SOURCES
  tessera/tags/tagfiles_test.cpp
  tessera/tags/tagfiles_junk_test.cpp
  tessera/tags/tagfiles_cover_test.cpp
  tessera/tags/tagfiles_scan_test.cpp
  tessera/tags/tagfiles_batch_test.cpp
  tessera/tags/tagfiles_exiftool_test.cpp
  LIBS PkgConfig::TAGLIB)
