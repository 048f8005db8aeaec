# Hardening against crashes at any instant and full disks: what a killed writer leaves
# (atomic temporaries, tag saves' copies, toolkit temporary folders and private copies) is
# removed by the next run once that writer has ended, never while it runs; a copy of the
# library that does not fit is refused with where and how much, and leaves no part; a
# second save within one second gets a name of its own.
set(TESSERA_CRASH_TEST_SOURCES
  base/leftovers_test.cpp
  base/atomic_leftovers_test.cpp
  tessera/tags/tag_batch_kill_test.cpp
  zadidevi/rekordbox/toolkit_kill_test.cpp
  desktop/start_leftovers_test.cpp
  tessera/rbwrite/no_room_test.cpp
  api/no_room_route_test.cpp
  zadidevi/same_second_backups_test.cpp)
tessera_test(hardening_crash_tests LABEL hardening SOURCES ${TESSERA_CRASH_TEST_SOURCES}
  LIBS rekordbox_fixture PkgConfig::TAGLIB)
# Each defines its own small helpers (a child that dies, a full disk) under the same names.
set_source_files_properties(${TESSERA_CRASH_TEST_SOURCES} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
