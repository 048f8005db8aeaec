tessera_test(reader_lexicon_tests LABEL lexicon SOURCES
  tessera/lexicon/lexicon_reader_test.cpp
  tessera/lexicon/listing_test.cpp
  LIBS lexicon_fixture)

tessera_test(api_lexicon_tests LABEL lexicon SOURCES
  api/lexicon_api_test.cpp
  services/lexicon_source_test.cpp
  tessera/lexicon/matching_test.cpp
  LIBS lexicon_fixture rekordbox_fixture app)

tessera_test(api_lexicon_live_tests LABEL lexicon SOURCES
  api/lexicon_live_test.cpp
  LIBS httplib_headers)

tessera_test(local_api_lexicon_tests LABEL lexicon SOURCES
  tessera/lexicon/local_api_test.cpp
  LIBS httplib_headers)

tessera_test(api_lexicon_publish_tests LABEL lexicon SOURCES
  api/lexicon_publish_test.cpp
  tessera/lexicon/publication_test.cpp
  LIBS httplib_headers lexicon_fixture app)

tessera_test(studio_lexicon_tests LABEL lexicon SOURCES
  api/studio_lexicon_test.cpp
  LIBS lexicon_fixture rekordbox_fixture httplib_headers)

tessera_test(https_exchange_tests LABEL lexicon SOURCES
  base/https_exchange_test.cpp
  LIBS fake_https)
