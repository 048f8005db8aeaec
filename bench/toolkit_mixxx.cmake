# Benchmarks of the Mixxx library (built by the 'benches' target, run by bench/run).
add_executable(bench_toolkit_mixxx toolkit_mixxx.cpp)
target_compile_options(bench_toolkit_mixxx PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_toolkit_mixxx PRIVATE tessera_all)
add_dependencies(benches bench_toolkit_mixxx)
