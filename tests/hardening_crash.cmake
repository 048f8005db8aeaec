# Hardening against crashes at any instant and full disks: a copy of the library that does
# not fit is refused with where and how much, and leaves no part; a second save within one
# second gets a name of its own.
set(TESSERA_CRASH_TEST_SOURCES
  tessera/rbwrite/no_room_test.cpp
  api/no_room_route_test.cpp
  zadidevi/same_second_backups_test.cpp)
tessera_test(hardening_crash_tests LABEL hardening SOURCES ${TESSERA_CRASH_TEST_SOURCES}
  LIBS rekordbox_fixture)
# Each defines its own small helpers (a full disk, a message) under the same names.
set_source_files_properties(${TESSERA_CRASH_TEST_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
