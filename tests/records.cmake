# The typed records where most features meet: the catalogue's tracks and My Tags, the
# readings their users share, and the exact texts the answers and peers keep.
tessera_test(catalog_forms_tests LABEL layout SOURCES
  api/catalog_forms_test.cpp
  tessera/rekordbox/manage_cells_test.cpp
  tessera/analysis/energy_store_tracks_test.cpp
  tessera/collection_mobile/private_record_tracks_test.cpp
  LIBS rekordbox_fixture)
# What the update package's checks take from its signed manifest, as a typed record.
tessera_test(announced_package_tests LABEL layout SOURCES
  tessera/maj/announced_package_test.cpp)
