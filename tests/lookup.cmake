tessera_test(lookup_tests LABEL lookup SOURCES
  tessera/online/sources_test.cpp
  tessera/online/pacing_test.cpp
  tessera/online/searches_test.cpp
  tessera/online/catalogs_test.cpp
  tessera/online/lookup_test.cpp
  tessera/online/enrich_test.cpp
  LIBS fake_https)
# Refining one track of the filing screen, against the fake services.
tessera_test(api_refine_tests LABEL lookup SOURCES
  api/rekordbox_refine_test.cpp
  LIBS fake_https rekordbox_fixture tessera_rbwrite app)
