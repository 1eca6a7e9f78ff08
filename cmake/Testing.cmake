# GoogleTest for both builds: Debian's libgtest-dev natively, compiled from
# Debian's googletest sources for Windows.
if(SFX_WINDOWS)
  set(SFX_GOOGLETEST_SRC "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SFX_GOOGLETEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# Paths handed to tests: Windows programs under Wine see the Linux file
# system as drive Z:.
function(sfx_host_path out path)
  if(SFX_WINDOWS)
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# sfx_add_test(NAME SOURCES src... LIBS lib... [LABELS l...] [TIMEOUT s])
# One test executable, registered as one ctest test. Under the win32 build
# ctest runs it through Wine (the cross-compiling emulator). Each test gets
# its own work folder below the build tree, passed as SFX_TEST_WORK.
function(sfx_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} sfx_test_support GTest::gtest_main GTest::gtest)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(work ${CMAKE_BINARY_DIR}/test-work/${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  sfx_host_path(work_h ${work})
  sfx_host_path(src_h ${PROJECT_SOURCE_DIR})
  sfx_host_path(bin_h ${CMAKE_BINARY_DIR})
  set(env "SFX_TEST_WORK=${work_h}" "SFX_SOURCE_DIR=${src_h}" "SFX_BINARY_DIR=${bin_h}" ${T_ENV})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
