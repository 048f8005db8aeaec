# Hardening of the local server and of the online clients against other programs on the
# machine: slow bodies and a full connection table, large bodies held at once by many
# connections, framing by another page, request bodies
# read as a stream (the streamed XML reading judged against whole parses), redirects that
# leave the service's address.
# A conforming XML reader, whole-document, for the streamed XML reading's verdicts.
find_package(EXPAT REQUIRED)
tessera_test(hardening_http_tests LABEL hardening SOURCES
  app/framing_test.cpp
  app/held_bodies_test.cpp
  api/tracklist_upload_stream_test.cpp
  tessera/catalogue_fichiers/xml_stream_test.cpp
  tessera/catalogue_fichiers/tracklist_stream_test.cpp
  base/https_redirect_test.cpp
  http/raw_http.cpp
  http/slow_connections_test.cpp
  tessera/online/client_redirects_test.cpp
  LIBS fake_https tessera_compte tessera_judge tessera_maj pugixml::pugixml EXPAT::EXPAT)

# Counts allocations through its own operator new: a program of its own. The bodies' memory
# as they come, and the tracklist upload's.
tessera_test(hardening_body_memory_tests LABEL hardening SOURCES
  http/raw_http.cpp
  http/allocation_count.cpp
  http/body_memory_test.cpp
  api/upload_memory_test.cpp)
