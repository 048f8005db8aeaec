# Hardening against hostile local pages and hostile input: the HTTP server's protocol
# limits on a bare socket (the bytes whole bodies hold together among them), the origin and
# content-type checks of the guard and the JSON routes, the bounded reading of JSON bodies
# and files.
tessera_test(hardening_tests LABEL hardening SOURCES
  base/jsontext_depth_test.cpp
  http/wire_test.cpp
  http/raw_http.cpp
  http/server_protocol_test.cpp
  http/body_budget_test.cpp
  http/body_budget_rules_test.cpp
  http/descriptor_cap_test.cpp
  app/hardening_test.cpp)
# The server under a lowered limit of open descriptors, in a process of its own.
add_executable(capped_server http/capped_server.cpp)
target_compile_options(capped_server PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(capped_server PRIVATE http)
target_include_directories(capped_server PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_dependencies(hardening_tests capped_server)
target_compile_definitions(hardening_tests PRIVATE CAPPED_SERVER="$<TARGET_FILE:capped_server>")

# Hardening against real-world analysis files and audio, failures midway through a batch,
# and rekordbox's places on Linux.
tessera_test(hardening_input_tests LABEL hardening SOURCES
  tessera/sound/anlz_masked_test.cpp
  tessera/analysis/tempo_short_test.cpp
  base/scratch_test.cpp
  base/failure_test.cpp
  tessera/rekordbox/snapshot_private_test.cpp
  tessera/rbwrite/batch_side_files_test.cpp
  tessera/rekordbox/wine_search_test.cpp
  LIBS rekordbox_fixture)

# A stick export cut short at every change of its publication and of the recovery that
# follows, a real process killed there, and the stick-state page over such sticks; what a
# recovery takes as ours, exports at once on one stick, and the leftovers of killed ones.
tessera_test(hardening_stick_tests LABEL hardening SOURCES
  tessera/usbexport/publication_cut_test.cpp
  tessera/usbexport/publication_owner_test.cpp
  api/usb_state_cut_test.cpp
  LIBS rekordbox_fixture httplib_headers)
add_dependencies(hardening_stick_tests export_child)
target_compile_definitions(hardening_stick_tests PRIVATE TESSERA_EXPORT_CHILD="$<TARGET_FILE:export_child>")
