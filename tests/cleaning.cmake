tessera_test(cleaning_tests LABEL cleaning SOURCES
  tessera/cleaning/remix_test.cpp
  tessera/cleaning/cleaning_test.cpp
  tessera/cleaning/cleaner_propose_test.cpp
  tessera/cleaning/recettes_test.cpp
  tessera/cleaning/recettes_apercu_test.cpp
  app/cleaner_routes_test.cpp
  api/recettes_api_test.cpp
  tessera/filing/filing_test.cpp
  api/rekordbox_api_test.cpp
  LIBS httplib_headers rekordbox_fixture)
