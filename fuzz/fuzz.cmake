# libFuzzer targets (clang only), included from the top-level CMakeLists.txt
# when QUENLOR_BUILD_FUZZ is on. Configure with clang and
# -DQUENLOR_SANITIZE=address,undefined; fuzz/run does both.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (CXX=clang++)")
endif()

# Coverage feedback from the code under test, not only from the targets.
foreach(lib quenlor_platform quenlor_engines quenlor_vocabulary_objects quenlor_core_objects quenlor_jet)
  if(TARGET ${lib})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endforeach()

# Every target is also a CTest test with the label `fuzz`: one run over its
# committed seeds (fuzz/corpus/<name without fuzz_>/), and the list fuzz/run
# takes its targets from (ctest -N -L fuzz).
enable_testing()

# quenlor_fuzzer(NAME SOURCE LIBS...): one libFuzzer executable.
function(quenlor_fuzzer name source)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
  set_property(GLOBAL APPEND PROPERTY QUENLOR_FUZZERS ${name})
  string(REGEX REPLACE "^fuzz_" "" seed_dir ${name})
  file(GLOB seeds ${PROJECT_SOURCE_DIR}/fuzz/corpus/${seed_dir}/*)
  # Files given on the command line run once each; without any, one run of
  # the empty input.
  if(seeds)
    add_test(NAME ${name} COMMAND ${name} ${seeds})
  else()
    add_test(NAME ${name} COMMAND ${name} -runs=1)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

quenlor_fuzzer(fuzz_hive fuzz/hive_fuzzer.cpp quenlor_platform)
quenlor_fuzzer(fuzz_connection_text fuzz/connection_text_fuzzer.cpp quenlor_core)
quenlor_fuzzer(fuzz_settings fuzz/settings_fuzzer.cpp quenlor_platform)
quenlor_fuzzer(fuzz_values fuzz/values_fuzzer.cpp quenlor_vocabulary quenlor_platform)
quenlor_fuzzer(fuzz_locator fuzz/locator_fuzzer.cpp quenlor_core PkgConfig::SODIUM)
quenlor_fuzzer(fuzz_jet_row fuzz/jet_row_fuzzer.cpp quenlor_jet)
quenlor_fuzzer(fuzz_password_hash fuzz/password_hash_fuzzer.cpp quenlor_core PkgConfig::SODIUM)
# The component's late-bound objects and the COM runtime, built in rather
# than loaded, so that their code is instrumented (a sanitized shared library
# built by clang cannot link on its own with --no-undefined).
quenlor_fuzzer(fuzz_invoke fuzz/invoke_fuzzer.cpp quenlor_core PkgConfig::SODIUM ${CMAKE_DL_LIBS})
target_sources(fuzz_invoke PRIVATE
  dll/Quenlor/com/server.cpp dll/Quenlor/com/users_object.cpp dll/Quenlor/com/recordset_object.cpp
  dll/Quenlor/com/registration.cpp ${quenlor_com_runtime_sources} dll/Quenlor/com/users_guids.cpp)
# Suppressed with reason: COM-style tables are called through the slot types
# of the base interface (IUnknown::Release on an IDispatch, IDispatch::Invoke
# on the dual _Users table), which differ only in the type of `This`; the
# binary interface prescribes exactly that, so UBSan's function-type check
# would report every release.
target_compile_options(fuzz_invoke PRIVATE -fno-sanitize=function)

# Builds every fuzz target: `cmake --build build-fuzz --target fuzzers`.
get_property(quenlor_all_fuzzers GLOBAL PROPERTY QUENLOR_FUZZERS)
add_custom_target(fuzzers DEPENDS ${quenlor_all_fuzzers})
