# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_cleaning cleaning.cpp)
target_compile_options(bench_cleaning PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_cleaning PRIVATE tessera_recettes)
add_dependencies(benches bench_cleaning)
