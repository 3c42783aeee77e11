# korvel_test(NAME SOURCES... LIBS libs... [LABELS labels...])
# Builds one GoogleTest binary and registers its cases with CTest. Every test
# gets its own HOME and XDG folders under the build tree, so no test touches
# the real user's files.
function(korvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels ${T_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  set(home ${CMAKE_BINARY_DIR}/test-home/${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      LABELS "${labels}"
      TIMEOUT 600
      ENVIRONMENT "HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_CONFIG_HOME=${home}/.config;XDG_CACHE_HOME=${home}/.cache;KORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
