tessera_test(energy_mik_tests LABEL energy SOURCES
  tessera/analysis/energy_mik_test.cpp
  tessera/analysis/energy_mik_frames_test.cpp
  tessera/analysis/energy_mik_model_test.cpp
  tessera/analysis/energy_mik_training_test.cpp
  )
