# The end-to-end update test needs a program that trusts a key pair the test
# can sign with and that asks a loopback update server. This fragment links
# the program a second time with those two settings changed: one small source
# of settings, linked before the core's; everything else is the same objects.
# The key pair is made here by minisign, in the build folder, and is never
# part of the sources.
if(NOT LUMIVORA_BUILD_TESTS OR NOT LUMIVORA_UPDATER)
  return()
endif()

find_program(MINISIGN_EXECUTABLE minisign REQUIRED)
set(LUMIVORA_UPDATE_TEST_PORT 47899 CACHE STRING "Loopback port of the update server in the end-to-end update test")

set(update_test_dir ${CMAKE_CURRENT_BINARY_DIR}/update_test)
set(LUMIVORA_UPDATE_TEST_SECKEY ${update_test_dir}/update_test.key CACHE INTERNAL "Secret key the update tests sign with")
set(update_test_pubkey ${update_test_dir}/update_test.pub)
file(MAKE_DIRECTORY ${update_test_dir})
if(NOT EXISTS ${LUMIVORA_UPDATE_TEST_SECKEY} OR NOT EXISTS ${update_test_pubkey})
  execute_process(
    COMMAND ${MINISIGN_EXECUTABLE} -G -f -W -p ${update_test_pubkey} -s ${LUMIVORA_UPDATE_TEST_SECKEY}
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE minisign_error RESULT_VARIABLE minisign_result)
  if(NOT minisign_result EQUAL 0)
    message(FATAL_ERROR "minisign could not make the update test key pair: ${minisign_error}")
  endif()
endif()
# The updater's key is configured as base64 of the whole public-key file.
execute_process(
  COMMAND base64 -w0 ${update_test_pubkey}
  OUTPUT_VARIABLE update_test_pubkey_base64 RESULT_VARIABLE base64_result)
if(NOT base64_result EQUAL 0)
  message(FATAL_ERROR "cannot encode ${update_test_pubkey}")
endif()

function(lumivora_write_update_test_settings)
  # Shadows the cache values in this function only.
  set(LUMIVORA_UPDATE_BASE "http://127.0.0.1:${LUMIVORA_UPDATE_TEST_PORT}")
  set(LUMIVORA_UPDATER_PUBKEY "${update_test_pubkey_base64}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/build_settings.cpp.in ${update_test_dir}/build_settings.cpp @ONLY)
endfunction()
lumivora_write_update_test_settings()

# The same program, linked with the test settings: its objects define the
# settings first, so the core's own settings library adds nothing.
get_target_property(program_sources lumivora SOURCES)
get_target_property(program_libraries lumivora LINK_LIBRARIES)
add_executable(lumivora_update_test ${program_sources} ${update_test_dir}/build_settings.cpp)
target_include_directories(lumivora_update_test PRIVATE ${GEN_DIR})
target_link_libraries(lumivora_update_test PRIVATE ${program_libraries})
