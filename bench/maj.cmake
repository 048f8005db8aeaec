# Preparing a 200 MiB update package (built by the 'benches' target, run by bench/run).
add_executable(bench_maj maj.cpp)
target_compile_options(bench_maj PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_maj PRIVATE tessera_maj fake_https PkgConfig::LIBZIP nlohmann_json::nlohmann_json)
add_dependencies(benches bench_maj)
