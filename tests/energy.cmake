tessera_test(energy_tests LABEL energy SOURCES
  tessera/energy_test.cpp
  )
