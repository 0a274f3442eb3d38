# vantori_add_test_suite(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per subsystem; every test case runs as its own CTest process, so a
# case may set $HOME or $XDG_* for itself.
function(vantori_add_test_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vantori_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
