# The device-database parser on a generated export.pdb (built by 'benches', run by bench/run).
add_executable(bench_rekordbox_pdb rekordbox_pdb.cpp)
target_compile_options(bench_rekordbox_pdb PRIVATE ${TESSERA_WARNINGS})
target_include_directories(bench_rekordbox_pdb PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_rekordbox_pdb PRIVATE tessera_vendor)
add_dependencies(benches bench_rekordbox_pdb)
