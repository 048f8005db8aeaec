# The phone sync's file measures, measure cache and private track records.
tessera_test(phone_records_tests LABEL phone SOURCES
  tessera/fiches_mobiles/credits_test.cpp)
