# The cloud client's answer cache and collection file (built by the 'benches' target, run by bench/run).
add_executable(bench_quillmarsh quillmarsh.cpp)
target_compile_options(bench_quillmarsh PRIVATE ${TESSERA_WARNINGS})
target_link_libraries(bench_quillmarsh PRIVATE tessera_quillmarsh nlohmann_json::nlohmann_json)
add_dependencies(benches bench_quillmarsh)
