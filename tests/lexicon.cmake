tessera_test(reader_lexicon_tests LABEL lexicon SOURCES
  tessera/lexicon/lexicon_reader_test.cpp
  LIBS lexicon_fixture)

tessera_test(api_lexicon_tests LABEL lexicon SOURCES
  api/lexicon_api_test.cpp
  tessera/lexicon/matching_test.cpp
  LIBS lexicon_fixture rekordbox_fixture app)

tessera_test(api_lexicon_live_tests LABEL lexicon SOURCES
  api/lexicon_live_test.cpp
  LIBS httplib_headers)
