# The desktop shell's tests drive it in this process; the window's tests run on a virtual
# display when there is no real one, one at a time (virtual displays are numbered by a race).
target_link_libraries(test_desktop PRIVATE larkspindle_shell)
if(TARGET larkspindle_sanitizer_options)
  target_sources(test_desktop PRIVATE $<TARGET_OBJECTS:larkspindle_sanitizer_options>)
endif()
target_compile_definitions(test_desktop PRIVATE
  LARKSPINDLE_DESKTOP_BINARY="$<TARGET_FILE:larkspindle-desktop>"
  LARKSPINDLE_DESKTOP_ARTIFACTS="${CMAKE_CURRENT_BINARY_DIR}")
add_dependencies(test_desktop larkspindle-desktop)
set_target_properties(test_desktop PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/with-display.sh)
set(SUITE_PROPERTIES RESOURCE_LOCK display)

# A program that restarts itself as the desktop program does, for the restart's test.
add_executable(desktop_restart_probe ${CMAKE_CURRENT_LIST_DIR}/restart_probe/restart_probe.cpp)
target_link_libraries(desktop_restart_probe PRIVATE larkspindle_shell)
if(TARGET larkspindle_sanitizer_options)
  target_sources(desktop_restart_probe PRIVATE $<TARGET_OBJECTS:larkspindle_sanitizer_options>)
endif()
add_dependencies(test_desktop desktop_restart_probe)
target_compile_definitions(test_desktop PRIVATE LARKSPINDLE_RESTART_PROBE="$<TARGET_FILE:desktop_restart_probe>")
