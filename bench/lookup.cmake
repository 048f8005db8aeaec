# Benchmarks of the online lookup's local work (built by the 'benches' target, run by bench/run).
add_executable(bench_lookup lookup.cpp)
target_compile_options(bench_lookup PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_lookup PRIVATE tessera_all)
add_dependencies(benches bench_lookup)
