# The device-database parser and its stream runtime, on files the tests build byte by byte
# and on files written by the toolkit's device-database writer.
tessera_test(vendor_pdb_tests LABEL stick SOURCES
  base/kaitai_test.cpp
  tessera/vendor/rekordbox_pdb_test.cpp
  tessera/vendor/rekordbox_pdb_rows_test.cpp
  tessera/vendor/rekordbox_pdb_file_test.cpp
  tessera/vendor/rekordbox_pdb_writer_test.cpp
  LIBS zadidevi_rekordbox)
