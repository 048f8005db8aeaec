tessera_test(cleaning_tests LABEL cleaning SOURCES
  tessera/remix_test.cpp
  tessera/cleaning_test.cpp
  tessera/cleaner_propose_test.cpp
  tessera/recettes_test.cpp
  tessera/recettes_apercu_test.cpp
  app/cleaner_routes_test.cpp
  app/recettes_api_test.cpp
  tessera/filing_test.cpp
  api/rekordbox_api_test.cpp
  LIBS tessera_app httplib_headers rekordbox_fixture)
