tessera_test(cleaning_tests LABEL cleaning SOURCES
  tessera/cleaner/remix_test.cpp
  tessera/cleaner/cleaner_test.cpp
  tessera/cleaner/cleaner_propose_test.cpp
  tessera/recettes/recettes_test.cpp
  tessera/recettes/recettes_apercu_test.cpp
  api/cleaner_api_test.cpp
  api/recettes_api_test.cpp
  tessera/filing/filing_test.cpp
  services/collection_settings_test.cpp
  services/tag_cleaner_test.cpp
  LIBS httplib_headers rekordbox_fixture app)
