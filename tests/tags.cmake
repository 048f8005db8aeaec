tessera_test(tags_tests LABEL tags SOURCES
  tessera/tagfiles_test.cpp
  LIBS PkgConfig::TAGLIB)
