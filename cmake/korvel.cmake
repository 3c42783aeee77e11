# korvel_test(NAME SOURCES... LIBS libs... [LABELS labels...])
# Builds one GoogleTest binary and registers its cases with CTest. Every test
# gets its own HOME and XDG folders under the build tree, so no test touches
# the real user's files.
function(korvel_test name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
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
      TIMEOUT 600)
  # gtest_discover_tests (CMake 3.25) splits a list-valued property such as
  # ENVIRONMENT into separate arguments, so the environment is set by a CTest
  # script of our own that runs after the discovered tests are defined.
  set(env "HOME=${home};XDG_DATA_HOME=${home}/.local/share;XDG_CONFIG_HOME=${home}/.config;XDG_CACHE_HOME=${home}/.cache;KORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};KORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(env_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  set(props "ENVIRONMENT [==[${env}]==]")
  # Tests that share one entry of the session's keyring must not overlap.
  if(T_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK ${T_RESOURCE_LOCK}")
  endif()
  file(WRITE ${env_script} "set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_script})
endfunction()
