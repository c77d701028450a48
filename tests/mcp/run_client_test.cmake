# Runs the official MCP client test (client_test.mjs) against the built vrel program, for CTest.
# Fails with a clear message, never skips, when Node.js or the client's packages are missing.
#   cmake -DNODE=<node or empty> -DVREL=<vrel program> -P run_client_test.cmake
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT NODE)
  message(FATAL_ERROR "Node.js was not found when the build was configured: install Debian's "
                      "nodejs and npm (scripts/test does), then reconfigure")
endif()
if(NOT EXISTS ${dir}/node_modules/@modelcontextprotocol/sdk/package.json)
  message(FATAL_ERROR "the MCP client packages are not installed: run `npm ci` in ${dir} "
                      "(scripts/test does)")
endif()
set(ENV{VREL_COMMAND} ${VREL})
execute_process(COMMAND ${NODE} --test client_test.mjs WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the MCP client test failed (${status})")
endif()
