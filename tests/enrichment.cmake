tessera_test(enrichment_tests LABEL enrichment SOURCES
  tessera/enrichment/estimates_test.cpp
  tessera/enrichment/scan_test.cpp
  tessera/enrichment/calibration_test.cpp
  LIBS rekordbox_fixture PkgConfig::TAGLIB)
tessera_test(enrichment_api_tests LABEL enrichment SOURCES
  api/manage_jobs_test.cpp
  api/manage_tools_test.cpp
  api/manage_energy_test.cpp
  api/enrichment_forms_test.cpp
  services/enrichment_state_test.cpp
  LIBS rekordbox_fixture)
