tessera_test(tags_tests LABEL tags SOURCES
  tessera/tagfiles_test.cpp
  tessera/tagfiles_junk_test.cpp
  tessera/tagfiles_cover_test.cpp
  tessera/tagfiles_scan_test.cpp
  tessera/tagfiles_batch_test.cpp
  tessera/tagfiles_exiftool_test.cpp
  LIBS PkgConfig::TAGLIB)
