# What the stick, Mixxx and device-database writers leave on disk, what the master.db and
# stick readers make of a source, and the sync advice, pinned by digest: a function split
# into named phases keeps every byte and every record.
tessera_test(pinned_output_tests LABEL layout SOURCES
  zadidevi/rekordbox/usb_bytes_test.cpp
  zadidevi/rekordbox/db_records_test.cpp
  zadidevi/mixxx/write_bytes_test.cpp
  tessera/rekordbox/syncstate_advice_test.cpp
  LIBS rekordbox_fixture)
