# Sticks as rekordbox's peers read them: the collection's ids and rekordbox's row sizes in
# the device databases, the stick-state page's recognition of a stick, the date added
# from StockDate, and the OneLibrary database only when switched on.
tessera_test(peers_stick_tests LABEL peers SOURCES
  tessera/usbexport/stick_ids_test.cpp
  zadidevi/rekordbox/stick_rows_test.cpp
  LIBS rekordbox_fixture)
