tessera_test(lexicon_tests LABEL lexicon SOURCES
  tessera/lexicon/lexicon_reader_test.cpp
  LIBS lexicon_fixture)
