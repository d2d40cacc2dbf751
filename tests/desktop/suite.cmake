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
