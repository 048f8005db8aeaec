tessera_test(catalogue_tests LABEL catalogue SOURCES
  tessera/quillmarsh/quillmarsh_test.cpp)

tessera_test(catalogue_builder_tests LABEL catalogue SOURCES
  tessera/constructeur_catalogue/catalogue_test.cpp
  tessera/constructeur_catalogue/generation_test.cpp
  tessera/constructeur_catalogue/set_edits_test.cpp
  LIBS fake_https)

tessera_test(catalogue_routes_tests LABEL catalogue SOURCES
  api/quillmarsh_catalogue_test.cpp
  LIBS fake_https httplib_headers)

# Per-route body limits of the HTTP layer, for the catalogue's file upload.
tessera_test(route_body_limit_tests LABEL catalogue SOURCES
  http/raw_http.cpp
  http/route_body_limit_test.cpp)
