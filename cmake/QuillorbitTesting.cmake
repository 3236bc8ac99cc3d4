# qo_add_test(<name> SOURCES <files...> [LIBS <targets...>] [XVFB] [NEEDS_EXE] [TIMEOUT <s>])
#
# One Qt Test executable registered with CTest. Ordinary tests run with the
# offscreen platform; XVFB tests run inside their own Xvfb display and private
# D-Bus session (tests/support/desktop_session.sh) and carry the label "xvfb".
# NEEDS_EXE: the test starts the built quillorbit executable (qo::test::quillorbitExe()).
function(qo_add_test name)
  cmake_parse_arguments(T "XVFB;NEEDS_EXE" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qo_test_support ${T_LIBS} Qt6::Test)
  if(T_NEEDS_EXE)
    add_dependencies(${name} quillorbit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_XVFB)
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/desktop_session.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "xvfb" ENVIRONMENT "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
