# The typed records where most features meet, and the exact texts their answers keep.
tessera_test(catalog_forms_tests LABEL layout SOURCES
  api/catalog_forms_test.cpp
  LIBS rekordbox_fixture)
