# The phone sync's file measures, measure cache, private track records and their publication.
tessera_test(phone_records_tests LABEL phone SOURCES
  tessera/fiches_mobiles/credits_test.cpp
  tessera/fiches_mobiles/fiches_test.cpp
  tessera/fiches_mobiles/publier_test.cpp
  tessera/mesures_mobiles/mesures_test.cpp
  tessera/mesures_mobiles/cache_test.cpp
  LIBS fake_https rekordbox_fixture tessera_rekordbox)
