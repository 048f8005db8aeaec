tessera_test(account_tests LABEL account SOURCES
  tessera/compte/compte_http_test.cpp
  tessera/compte/trousseau_test.cpp
  tessera/compte/compte_test.cpp
  tessera/maj/manifeste_test.cpp
  tessera/maj/paquet_test.cpp
  tessera/maj/maj_test.cpp
  LIBS fake_https OpenSSL::Crypto PkgConfig::LIBZIP)

tessera_test(account_api_tests LABEL account SOURCES
  api/compte_api_test.cpp
  LIBS fake_https)

add_test(NAME desktop.headless_restart
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/desktop/restart_test.sh $<TARGET_FILE:quillmarsh>)
set_tests_properties(desktop.headless_restart PROPERTIES LABELS account TIMEOUT 60)
