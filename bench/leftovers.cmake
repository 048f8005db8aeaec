# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_leftovers leftovers.cpp)
target_compile_options(bench_leftovers PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_leftovers PRIVATE tessera_rbwrite)
add_dependencies(benches bench_leftovers)
