# The tracklist reader (built by the 'benches' target, run by bench/run).
add_executable(bench_catalogue catalogue.cpp)
target_compile_options(bench_catalogue PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_catalogue PRIVATE tessera_catalogue_fichiers tessera_rbwrite)
add_dependencies(benches bench_catalogue)
