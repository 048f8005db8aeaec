tessera_test(catalogue_tests LABEL catalogue SOURCES
  tessera/quillmarsh/quillmarsh_test.cpp
  tessera/quillmarsh/collection_test.cpp
  tessera/quillmarsh/apres_test.cpp
  tessera/quillmarsh/recognition_test.cpp
  tessera/quillmarsh/pages_test.cpp
  LIBS fake_https)

tessera_test(catalogue_builder_tests LABEL catalogue SOURCES
  tessera/constructeur_catalogue/catalogue_test.cpp
  tessera/constructeur_catalogue/generation_test.cpp
  tessera/constructeur_catalogue/set_edits_test.cpp
  LIBS fake_https)

tessera_test(catalogue_routes_tests LABEL catalogue SOURCES
  api/quillmarsh_catalogue_test.cpp
  LIBS fake_https httplib_headers)

tessera_test(catalogue_api_tests LABEL catalogue SOURCES
  api/quillmarsh_api_test.cpp
  LIBS fake_https httplib_headers)

tessera_test(catalogue_files_tests LABEL catalogue SOURCES
  tessera/catalogue_fichiers/tracklist_test.cpp
  tessera/catalogue_fichiers/appariement_test.cpp
  tessera/catalogue_fichiers/export_test.cpp
  tessera/ancien_set_catalogue/ancien_set_test.cpp
  LIBS fake_https)

tessera_test(catalogue_files_routes_tests LABEL catalogue SOURCES
  api/catalogue_fichiers_api_test.cpp
  LIBS fake_https httplib_headers)

tessera_test(quernfold_tests LABEL catalogue SOURCES
  tessera/quernfold_export/quernfold_export_test.cpp
  api/quernfold_api_test.cpp
  tessera/quernfold_export/quernfold_tool_test.cpp
  LIBS rekordbox_fixture httplib_headers)
# The tool itself, run as a user runs it.
add_dependencies(quernfold_tests quernfold)
target_compile_definitions(quernfold_tests PRIVATE QUERNFOLD_TOOL="$<TARGET_FILE:quernfold>")

# Per-route body limits of the HTTP layer, for the catalogue's file upload.
tessera_test(route_body_limit_tests LABEL catalogue SOURCES
  http/raw_http.cpp
  http/route_body_limit_test.cpp)
