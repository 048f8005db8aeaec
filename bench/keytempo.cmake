# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
# Both programs synthesise their audio with the tests' own generator, and read it through the
# scans' own track audio.
add_executable(bench_keytempo keytempo.cpp)
target_compile_options(bench_keytempo PRIVATE ${TESSERA_WARNINGS})
target_include_directories(bench_keytempo PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_keytempo PRIVATE tessera_enrichment keytempo_synth)
add_dependencies(benches bench_keytempo)

add_executable(keytempo_accuracy keytempo_accuracy.cpp)
target_compile_options(keytempo_accuracy PRIVATE ${TESSERA_WARNINGS})
target_include_directories(keytempo_accuracy PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(keytempo_accuracy PRIVATE tessera_enrichment keytempo_synth)
add_dependencies(benches keytempo_accuracy)
