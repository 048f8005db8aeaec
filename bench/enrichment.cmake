# The benchmark of the scan jobs with local estimates (built by the 'benches' target, run by
# bench/run); its audio comes from the tests' own generator.
add_executable(bench_enrichment enrichment.cpp)
target_compile_options(bench_enrichment PRIVATE ${TESSERA_WARNINGS})
target_include_directories(bench_enrichment PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_enrichment PRIVATE api keytempo_synth)
add_dependencies(benches bench_enrichment)
