# Intake of new tracks: candidates, audio facts, playlist proposals, their ranking and the scans.
tessera_test(intake_tests LABEL intake SOURCES
  tessera/intake/candidates_test.cpp
  tessera/intake/proposals_test.cpp
  tessera/intake/describe_test.cpp
  tessera/intake/ledger_test.cpp
  tessera/intake/into_rekordbox_test.cpp
  tessera/intake/import_xml_test.cpp
  tessera/intake/stamp_test.cpp
  tessera/intake/ranking_test.cpp
  tessera/intake/cloud_record_test.cpp
  tessera/intake/scan_test.cpp)
target_compile_definitions(intake_tests PRIVATE TESSERA_COVER_FILE="${PROJECT_SOURCE_DIR}/static/brand/cover.jpg")
# The /api/intake routes through the dispatch on a generated master.db, and the item the
# track addition takes for a ledger row.
tessera_test(intake_api_tests LABEL intake SOURCES
  api/intake_api_test.cpp
  api/intake_answers_test.cpp
  api/intake_tempo_test.cpp
  api/intake_forms_test.cpp
  services/intake_add_test.cpp
  LIBS rekordbox_fixture fake_https)
target_compile_definitions(intake_api_tests PRIVATE TESSERA_COVER_FILE="${PROJECT_SOURCE_DIR}/static/brand/cover.jpg")
# The cleaner's advice, lookup and local audio through the application's dispatch.
tessera_test(cleaner_advice_tests LABEL intake SOURCES
  api/cleaner_advice_test.cpp
  LIBS app)
# The intake over HTTP in the real executable, started without a window on a generated
# library.
tessera_test(intake_http_tests LABEL intake SOURCES
  desktop/intake_http_test.cpp
  LIBS rekordbox_fixture httplib_headers)
target_compile_definitions(intake_http_tests PRIVATE TESSERA_APP_PATH="$<TARGET_FILE:quillmarsh>")
add_dependencies(intake_http_tests quillmarsh)
