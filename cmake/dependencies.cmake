# Libraries come from Debian's packages (scripts/setup installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(CLI11 REQUIRED)
find_package(benchmark REQUIRED)
find_package(pugixml REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(TAGLIB REQUIRED IMPORTED_TARGET taglib)

# Boost.Beast over Boost.Asio, header-only: the HTTP server; only src/http's sources
# include them.
find_package(Boost 1.74 REQUIRED)
add_library(beast_headers INTERFACE)
target_link_libraries(beast_headers INTERFACE Boost::headers Threads::Threads)

# cpp-httplib: the tests' HTTP clients and fake servers on 127.0.0.1 (its compile flags
# must match the packaged library: OpenSSL, zlib and brotli support).
add_library(httplib_headers INTERFACE)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(httplib_headers INTERFACE PkgConfig::HTTPLIB)

# Signal processing and analysis-file formats.
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(msgpack-cxx QUIET CONFIG)
if(NOT TARGET msgpack-cxx)
  find_package(msgpackc-cxx REQUIRED CONFIG NAMES msgpackc-cxx msgpack)
endif()
# Header-only use without Boost (Debian's package would otherwise pull Boost's headers in).
add_library(msgpack_headers INTERFACE)
if(TARGET msgpack-cxx)
  target_link_libraries(msgpack_headers INTERFACE msgpack-cxx)
else()
  target_link_libraries(msgpack_headers INTERFACE msgpackc-cxx)
endif()
target_compile_definitions(msgpack_headers INTERFACE MSGPACK_NO_BOOST)
