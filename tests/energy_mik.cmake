tessera_test(energy_mik_tests LABEL energy SOURCES
  tessera/energy_mik_test.cpp
  )
