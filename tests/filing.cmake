# Filing into playlists: the reproducible sample's generator, corrections, ranking,
# My Tag proposals, the reliability measure with its worker processes, and its routes.
tessera_test(filing_random_tests LABEL filing SOURCES
  base/pyrandom_test.cpp)

tessera_test(filing_ranking_tests LABEL filing SOURCES
  tessera/filing/rangement_corrections_test.cpp
  tessera/filing/rangement_classement_test.cpp
  tessera/filing/filing_plan_test.cpp)

tessera_test(filing_mytags_tests LABEL filing SOURCES
  tessera/filing/mytags_test.cpp)

tessera_test(filing_sound_tests LABEL filing SOURCES
  tessera/filing/soundsuggest_test.cpp)

# A worker that crashes, hangs or fails on purpose, for the pool's fault tests.
add_executable(filing_fault_worker tessera/filing/fault_worker.cpp)
target_compile_options(filing_fault_worker PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(filing_fault_worker PRIVATE tessera_filing)

tessera_test(filing_fiabilite_tests LABEL filing SOURCES
  tessera/filing/fiabilite_test.cpp
  tessera/filing/fiabilite_support.cpp)
target_compile_definitions(filing_fiabilite_tests PRIVATE
  TESSERA_WORKER_PATH="$<TARGET_FILE:quillmarsh-worker>"
  TESSERA_APP_PATH="$<TARGET_FILE:quillmarsh>"
  TESSERA_FAULT_WORKER_PATH="$<TARGET_FILE:filing_fault_worker>")
add_dependencies(filing_fiabilite_tests quillmarsh-worker quillmarsh filing_fault_worker)

tessera_test(filing_routes_tests LABEL filing SOURCES
  api/rangement_api_test.cpp
  services/filing_tasks_test.cpp
  tessera/filing/fiabilite_support.cpp
  LIBS httplib_headers rekordbox_fixture app)
target_compile_definitions(filing_routes_tests PRIVATE
  TESSERA_WORKER_PATH="$<TARGET_FILE:quillmarsh-worker>"
  TESSERA_FAULT_WORKER_PATH="$<TARGET_FILE:filing_fault_worker>")
add_dependencies(filing_routes_tests quillmarsh-worker filing_fault_worker)
