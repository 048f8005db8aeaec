tessera_test(discovery_tests LABEL anlz SOURCES
  zadidevi/devices_test.cpp
  zadidevi/paths_discovery_test.cpp)
