# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_serato serato.cpp)
target_compile_options(bench_serato PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_serato PRIVATE tessera_all)
add_dependencies(benches bench_serato)
