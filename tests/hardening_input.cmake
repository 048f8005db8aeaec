# Hardening against hostile input, third pass: trees read from files nested deeper than
# any reader follows (rekordbox XML, master.db, sticks, Serato files, the manager's tree,
# a device database's page chain), and the smaller holes: the content type of the
# recipes' bodies, the update package's bounds, the bridge's failure messages and the
# lifetime of its object, and the mount table's escapes.
tessera_test(hardening_nesting_tests LABEL hardening SOURCES
  zadidevi/rekordbox/nesting_depth_test.cpp
  zadidevi/serato/nesting_depth_test.cpp
  tessera/manager/tree_depth_test.cpp
  tessera/vendor/pdb_chain_depth_test.cpp
  tessera/usbexport/deep_export_test.cpp
  LIBS rekordbox_fixture)
tessera_test(hardening_holes_tests LABEL hardening SOURCES
  base/mount_table_test.cpp
  tessera/maj/extraction_bounds_test.cpp
  desktop/bridge_failure_test.cpp
  desktop/bridge_lifetime_test.cpp)
