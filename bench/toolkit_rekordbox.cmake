# Benchmarks of the toolkit's rekordbox access (built by the 'benches' target, run by bench/run).
foreach(name db xml waveform)
  add_executable(bench_toolkit_rekordbox_${name} toolkit_rekordbox_${name}.cpp)
  target_compile_options(bench_toolkit_rekordbox_${name} PRIVATE ${TESSERA_WARNINGS})
  target_link_libraries(bench_toolkit_rekordbox_${name} PRIVATE zadidevi_rekordbox tessera_rbwrite)
  add_dependencies(benches bench_toolkit_rekordbox_${name})
endforeach()
target_link_libraries(bench_toolkit_rekordbox_xml PRIVATE pugixml::pugixml)
