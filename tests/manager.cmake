tessera_test(manager_tests LABEL manager SOURCES
  tessera/manager/manage_history_test.cpp
  tessera/manager/collection_smart_test.cpp
  LIBS rekordbox_fixture)

tessera_test(manage_api_tests LABEL manager SOURCES
  api/manage_api_test.cpp
  api/manage_api_write_test.cpp
  LIBS rekordbox_fixture)
