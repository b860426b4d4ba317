# PNG encoding: our own PNG writer over libdeflate (chosen by benchmark, see
# bench/png_bench.cpp). zlib only supplies adler32_combine.
# GLOBAL: the tests and benchmarks link libdeflate too.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET GLOBAL libdeflate)
find_package(ZLIB REQUIRED)

add_library(lumivora_png STATIC
  src/core/png_encoder.cpp
  src/core/png_filters.cpp
  src/core/png_deflate_chain.cpp)
target_include_directories(lumivora_png PUBLIC src)
target_link_libraries(lumivora_png
  PUBLIC lumivora_shell_base
  PRIVATE PkgConfig::LIBDEFLATE ZLIB::ZLIB Threads::Threads)
# The filter loops only vectorise at -O3; they are a measurable share of the
# encoding time.
set_source_files_properties(src/core/png_filters.cpp PROPERTIES COMPILE_OPTIONS "-O3")
