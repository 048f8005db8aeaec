# SQLCipher 4 (SQLite with encryption), compiled once from the amalgamation that
# scripts/setup fetches. Its symbols stay hidden so that a system libsqlite3 pulled in
# by another library can never be confused with it.
set(SQLCIPHER_DIR ${PROJECT_SOURCE_DIR}/third_party/sqlcipher)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing: run scripts/setup")
endif()
add_library(sqlcipher STATIC ${SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(sqlcipher SYSTEM BEFORE PUBLIC ${SQLCIPHER_DIR})
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC SQLITE_TEMP_STORE=2
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_THREADSAFE=1 SQLITE_ENABLE_FTS5
          SQLITE_ENABLE_JSON1 SQLITE_ENABLE_DBPAGE_VTAB SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION
          "SQLITE_API=__attribute__((visibility(\"hidden\")))")
set_source_files_properties(${SQLCIPHER_DIR}/sqlite3.c PROPERTIES
  COMPILE_OPTIONS "-O2;-w;-fvisibility=hidden")
set_target_properties(sqlcipher PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
