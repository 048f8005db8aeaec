# The players' device databases on a stick: export.pdb and exportExt.pdb written and read
# back, and exportLibrary.db.
tessera_test(device_db_tests LABEL stick SOURCES
  zadidevi/rekordbox/pdb_test.cpp
  zadidevi/rekordbox/onelibrary_test.cpp
  zadidevi/rekordbox/usb_test.cpp)
