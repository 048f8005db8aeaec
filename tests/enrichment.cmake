tessera_test(enrichment_tests LABEL enrichment SOURCES
  tessera/enrichment/estimates_test.cpp
  LIBS rekordbox_fixture)
