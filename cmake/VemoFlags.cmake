# Warnings for our own code only; third-party headers come in as SYSTEM.
set(VEMO_WARNINGS -Wall -Wextra -Werror)

# Code that may run before the processor check: plain x86-64.
set(VEMO_BASE_FLAGS -O2 -ffp-contract=off)

# The rendering core: the extensions the library requires at load time.
set(VEMO_AVX_FLAGS -O2 -mavx2 -mfma -mbmi2 -mf16c -mpopcnt -msse4.2 -ffp-contract=off)

function(vemo_base_target tgt)
  target_compile_options(${tgt} PRIVATE ${VEMO_WARNINGS} ${VEMO_BASE_FLAGS})
endfunction()

function(vemo_avx_target tgt)
  target_compile_options(${tgt} PRIVATE ${VEMO_WARNINGS} ${VEMO_AVX_FLAGS})
endfunction()

# One GoogleTest executable per component; every case is a CTest test named
# "<component>.<Suite>.<Case>".
function(vemo_add_test_component component)
  cmake_parse_arguments(ARG "AVX" "" "SOURCES;LIBS" ${ARGN})
  set(tgt test_${component})
  add_executable(${tgt} ${ARG_SOURCES})
  if(ARG_AVX)
    vemo_avx_target(${tgt})
  else()
    vemo_base_target(${tgt})
  endif()
  target_link_libraries(${tgt} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${tgt}
    TEST_PREFIX "${component}."
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
