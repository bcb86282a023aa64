# The reliability tests: soak (short run), crash durability, faults and
# secrets. Included from the top-level CMakeLists.txt inside the tests block.
# The soak carries the label concurrency: scripts/sanitize runs it under
# ThreadSanitizer.
quenlor_test(reliability_soak_test tests/reliability_soak_test.cpp LABELS concurrency)
quenlor_test(reliability_crash_test tests/reliability_crash_test.cpp)
quenlor_test(reliability_fault_test tests/reliability_fault_test.cpp)
target_link_libraries(reliability_fault_test PRIVATE quenlor_bulk)
quenlor_test(reliability_secrets_test tests/reliability_secrets_test.cpp)
add_dependencies(reliability_secrets_test quenlor_cli)
add_executable(secrets_probe tests/support/secrets_probe.cpp)
target_link_libraries(secrets_probe PRIVATE quenlor_core quenlor_com PkgConfig::SODIUM ${CMAKE_DL_LIBS})
quenlor_layer_includes(secrets_probe PRIVATE platform)
target_compile_definitions(secrets_probe PRIVATE QUENLOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(reliability_secrets_test secrets_probe Quenlor)
# The rekey and restore fault sweeps in their short form (about eight fault
# points per system call); scripts/fault-sweep without --quick tries every
# point. Label fault_injection: scripts/sanitize leaves them out, since a
# sanitizer runtime makes system calls of its own (it probes memory through
# a pipe), and a fault injected into one of those stops the runtime, not the
# command under test.
foreach(swept rekey restore)
  add_test(NAME ${swept}_fault_sweep_quick COMMAND ${PROJECT_SOURCE_DIR}/scripts/fault-sweep --quick ${swept})
  set_tests_properties(${swept}_fault_sweep_quick PROPERTIES ENVIRONMENT "QUENLOR_BUILD_DIR=${PROJECT_BINARY_DIR}"
                       TIMEOUT 300 LABELS fault_injection)
endforeach()
