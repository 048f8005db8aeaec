# Preparing the phone sync's private records of 50,000 tracks (built by 'benches', run by bench/run).
add_executable(bench_fiches_mobiles fiches_mobiles.cpp)
target_compile_options(bench_fiches_mobiles PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_fiches_mobiles PRIVATE tessera_fiches_mobiles)
add_dependencies(benches bench_fiches_mobiles)
