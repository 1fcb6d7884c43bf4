# The Windows x86-64 build of the same tree, cross-compiled with MinGW-w64
# (tools/windows-build.sh) into a directory beside this build, and proven
# by running it under wine. Label "windows". SNAKE_WINDOWS=OFF leaves these
# tests out; SNAKE_SKIP_WINDOWS=1 in the environment skips them at run time.
option(SNAKE_WINDOWS "Cross-build for Windows and run the result under wine" ON)

# The Linux executable exports the platform interface as dynamic symbols:
# exactly the calls the installed headers declare with SNAKE_API.
add_test(NAME exports_linux
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.sh elf $<TARGET_FILE:snake> ${CMAKE_BINARY_DIR})
set_tests_properties(exports_linux PROPERTIES LABELS exports)

if(NOT SNAKE_WINDOWS)
  return()
endif()

set(SNAKE_WIN_BUILD ${CMAKE_BINARY_DIR}-win)
set(SNAKE_WIN_RUN ${CMAKE_CURRENT_SOURCE_DIR}/windows/run.sh)

# Configures and builds snake.exe and the unit test programs (SDL2 for the
# target is built once per machine and cached outside the tree).
add_test(NAME windows_build
  COMMAND ${SNAKE_WIN_RUN} ${CMAKE_SOURCE_DIR}/tools/windows-build.sh ${SNAKE_WIN_BUILD})
set_tests_properties(windows_build PROPERTIES TIMEOUT 3600 RUN_SERIAL ON)

# The CPU-only unit tests, each program under wine (CTest's emulator). In
# two full runs out of several, one program's death test under wine ended
# the parent program without a word (a different program each time; never
# seen with the program run alone, loaded or not): a program that fails is
# run once more, and its first failure stays in the output.
add_test(NAME windows_unit_tests
  COMMAND ${SNAKE_WIN_RUN} ctest --test-dir ${SNAKE_WIN_BUILD} -L unit
          -E "^test_udp_loopback$" --output-on-failure --no-tests=error --repeat until-pass:2)
# The UDP loopback exchanges through Winsock.
add_test(NAME windows_udp_loopback
  COMMAND ${SNAKE_WIN_RUN} ctest --test-dir ${SNAKE_WIN_BUILD}
          -R "^test_udp_loopback$" --output-on-failure --no-tests=error)
# snake.exe on a virtual X display: window, picture, q, exit status, stderr.
add_test(NAME windows_snake_exe
  COMMAND ${SNAKE_WIN_RUN} ${XVFB_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_snake_exe.sh)
set_tests_properties(windows_snake_exe PROPERTIES ENVIRONMENT
  "SNAKE_WIN_EXE=${SNAKE_WIN_BUILD}/snake.exe;SNAKE_WINEPREFIX=${SNAKE_WIN_BUILD}/wineprefix-display;SNAKE_FONT_DDS=${SNAKE_WIN_BUILD}/font.dds;SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SNAKE_SHOT=${CMAKE_BINARY_DIR}/windows-snake-screenshot.png")
# Ctrl+C (SIGINT, which wine turns into the console event) ends snake.exe
# with status 0.
add_test(NAME windows_snake_exe_ctrl_c
  COMMAND ${SNAKE_WIN_RUN} ${XVFB_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/snake_exe_ctrl_c.sh)
set_tests_properties(windows_snake_exe_ctrl_c PROPERTIES ENVIRONMENT
  "SNAKE_WIN_EXE=${SNAKE_WIN_BUILD}/snake.exe;SNAKE_WINEPREFIX=${SNAKE_WIN_BUILD}/wineprefix-display;SNAKE_FONT_DDS=${SNAKE_WIN_BUILD}/font.dds;SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# One match of the two builds: snake_duel.exe hosts three, the Linux build joins twice and watches
# through the relay; every checksum equal, and each checks the other's file.
add_test(NAME windows_duel_exe
  COMMAND ${SNAKE_WIN_RUN} ${XVFB_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/run_duel_exe.sh)
set_tests_properties(windows_duel_exe PROPERTIES ENVIRONMENT
  "SNAKE_XVFB_SCREEN=1600x700x24;SNAKE_DUEL_WIN_EXE=${SNAKE_WIN_BUILD}/snake_duel.exe;SNAKE_DUEL_EXE=$<TARGET_FILE:snake_duel>;DUEL_RELAY=$<TARGET_FILE:e2e_lossy_relay>;SNAKE_WINEPREFIX=${SNAKE_WIN_BUILD}/wineprefix-display;SNAKE_FONT_DDS=${SNAKE_WIN_BUILD}/font.dds;SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# Minimised, snake.exe waits instead of spinning; restored, it draws again.
add_test(NAME windows_snake_exe_minimised
  COMMAND ${SNAKE_WIN_RUN} ${XVFB_RUN} bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/snake_exe_minimised.sh)
set_tests_properties(windows_snake_exe_minimised PROPERTIES ENVIRONMENT
  "SNAKE_WIN_EXE=${SNAKE_WIN_BUILD}/snake.exe;SNAKE_WINEPREFIX=${SNAKE_WIN_BUILD}/wineprefix-display;SNAKE_FONT_DDS=${SNAKE_WIN_BUILD}/font.dds;SNAKE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
# snake.exe's export table: the same calls, and nothing else.
add_test(NAME windows_exports
  COMMAND ${SNAKE_WIN_RUN} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_exports.sh pe ${SNAKE_WIN_BUILD}/snake.exe
          ${CMAKE_BINARY_DIR})

# Every step runs after the build, whatever its outcome: a test program that
# does not build still leaves snake.exe and the other programs to prove.
set(SNAKE_WIN_STEPS windows_unit_tests windows_udp_loopback windows_snake_exe windows_snake_exe_ctrl_c
  windows_snake_exe_minimised windows_duel_exe windows_exports)
foreach(t ${SNAKE_WIN_STEPS})
  set_tests_properties(${t} PROPERTIES DEPENDS windows_build TIMEOUT 900)
endforeach()
# The runs with a window use the one prefix made for the display, and each
# stops its server: never at the same time.
set_tests_properties(windows_snake_exe windows_snake_exe_ctrl_c windows_snake_exe_minimised windows_duel_exe
  PROPERTIES RESOURCE_LOCK snake_wineprefix_display)
foreach(t windows_build ${SNAKE_WIN_STEPS})
  set_tests_properties(${t} PROPERTIES LABELS windows SKIP_RETURN_CODE 77)
endforeach()
