# Speed without a change of answer: the kept health checkup refreshed aside under
# concurrent requests, the record of the last verified batch that spares a write batch the
# whole-file checks its bytes already passed, and the catalogue whose entries are read on
# a second connection.
tessera_test(speed_tests LABEL speed SOURCES
  api/health_refresh_test.cpp
  tessera/rekordbox/catalog_side_by_side_test.cpp
  tessera/rbwrite/rbverified_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
# The faster paths of filing and insights at collection size: work handed out in runs, the
# playlist twins counted on numbered pairs, the studio's energy order made once; the flat
# index of the insertion-ordered map under the collection model, the studio index's texts
# folded on several threads and the energy overlay's short route for ASCII paths.
tessera_test(speed_analysis_tests LABEL speed SOURCES
  base/ordered_map_test.cpp
  tessera/analysis/energy_key_test.cpp
  tessera/studio/index_folds_test.cpp
  tessera/core/each_index_test.cpp
  tessera/insights/twins_pairs_test.cpp
  tessera/studio/energy_order_test.cpp)
