# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_tags tags.cpp)
target_compile_options(bench_tags PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_tags PRIVATE tessera_tags)
add_dependencies(benches bench_tags)
