# Benchmarks of the set studio: the collection index and recipe selections (built by the
# 'benches' target, run by bench/run).
add_executable(bench_studio studio.cpp)
target_compile_options(bench_studio PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_studio PRIVATE api tessera_rbwrite)
add_dependencies(benches bench_studio)
