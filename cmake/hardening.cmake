# Sanitizer and fuzzing builds. Each wants a build folder of its own: the flags
# apply to every target, the app, the server and the tests alike.
option(LUMIVORA_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LUMIVORA_TSAN "Build everything with ThreadSanitizer" OFF)
option(LUMIVORA_FUZZ "Build the fuzz targets against libFuzzer (needs clang)" OFF)

if(LUMIVORA_SANITIZE AND LUMIVORA_TSAN)
  message(FATAL_ERROR "LUMIVORA_SANITIZE and LUMIVORA_TSAN cannot be combined; use two build folders")
endif()

if(LUMIVORA_SANITIZE)
  # -O1 and line tables only: the usual level for sanitizer builds, and the
  # whole build with the tests has to fit in CI's time beside the normal pass.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=address,undefined)
  # With the sanitizers' instrumentation GCC reports values in libstdc++'s
  # regex as maybe uninitialised; the normal build, where the check is
  # reliable, keeps it.
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(LUMIVORA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(LUMIVORA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMIVORA_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  # Coverage for libFuzzer in every library the targets link; ASan and UBSan
  # turn silent corruption into a crash the fuzzer keeps.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Time limits of every HTTP exchange of the app, in seconds. A test build may
# lower them to reach a time-out sooner.
set(LUMIVORA_HTTP_CONNECT_TIMEOUT_S 10 CACHE STRING "Seconds allowed to open a connection")
set(LUMIVORA_HTTP_STALL_TIMEOUT_S 30 CACHE STRING "Seconds an exchange may go without a byte in either direction")
set(LUMIVORA_HTTP_TOTAL_TIMEOUT_S 900 CACHE STRING "Seconds one exchange may take in all (a 25 MB upload at 28 kB/s)")
set(LUMIVORA_HTTP_ANSWER_TIMEOUT_S 60 CACHE STRING "Seconds a small exchange (connect, update manifest, delete) may take in all")
set(LUMIVORA_UPDATE_MAX_PACKAGE_MB 256 CACHE STRING "Largest update package the app downloads, in MiB, when the release does not state its size")
