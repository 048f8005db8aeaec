# The faster paths of filing and insights at collection size: work handed out in runs, the
# playlist twins counted on numbered pairs, the studio's energy order made once.
tessera_test(speed_tests LABEL speed SOURCES
  tessera/core/each_index_test.cpp
  tessera/insights/twins_pairs_test.cpp
  tessera/studio/energy_order_test.cpp)
