# Runs one file of real-host cases (cases/NAME_test.mjs) with Node's test runner against the
# built vrel program, for CTest. Fails with a clear message, never skips, when Node.js, tmux or
# the pinned Claude Code package is missing.
#   cmake -DNODE=<node or empty> -DVREL=<vrel program> -DCASE=<name> -P run_host_case.cmake
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT NODE)
  message(FATAL_ERROR "Node.js was not found when the build was configured: install Debian's "
                      "nodejs and npm (scripts/test does), then reconfigure")
endif()
if(NOT EXISTS ${dir}/node_modules/@anthropic-ai/claude-code/package.json)
  message(FATAL_ERROR "Claude Code is not installed for the host cases: run `npm ci` in ${dir} "
                      "(scripts/test does)")
endif()
find_program(TMUX tmux)
if(NOT TMUX)
  message(FATAL_ERROR "tmux is missing for the interactive host cases: install Debian's tmux "
                      "(scripts/test does)")
endif()
set(ENV{VREL_COMMAND} ${VREL})
execute_process(COMMAND ${NODE} --test cases/${CASE}_test.mjs WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the host cases ${CASE} failed (${status})")
endif()
