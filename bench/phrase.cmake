# Benchmarks of this feature (built by the 'benches' target, run by bench/run).
add_executable(bench_phrase phrase.cpp)
target_compile_options(bench_phrase PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_phrase PRIVATE tessera_sound msgpack_headers)
add_dependencies(benches bench_phrase)
