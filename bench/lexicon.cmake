# Benchmarks of the Lexicon integration (built by the 'benches' target, run by bench/run).
add_executable(bench_lexicon lexicon.cpp)
target_compile_options(bench_lexicon PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_lexicon PRIVATE api tessera_rbwrite httplib_headers)
add_dependencies(benches bench_lexicon)
