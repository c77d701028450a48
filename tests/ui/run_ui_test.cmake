# Runs the browser test of `vrel ui` (ui_test.mjs) for CTest. Fails with a clear message, never
# skips, when Node.js, Chromium or the test's packages are missing.
#   cmake -DNODE=<node or empty> -DCHROMIUM=<chromium or empty> -DVREL=<vrel program> -P run_ui_test.cmake
set(dir ${CMAKE_CURRENT_LIST_DIR})
if(NOT NODE)
  message(FATAL_ERROR "Node.js was not found when the build was configured: install Debian's "
                      "nodejs and npm (scripts/test does), then reconfigure")
endif()
if(NOT CHROMIUM)
  message(FATAL_ERROR "Chromium was not found when the build was configured: install Debian's "
                      "chromium (scripts/test does), then reconfigure")
endif()
if(NOT EXISTS ${dir}/node_modules/puppeteer-core/package.json)
  message(FATAL_ERROR "puppeteer-core is not installed: run `npm ci` in ${dir} (scripts/test does)")
endif()
set(ENV{VREL_COMMAND} ${VREL})
set(ENV{CHROMIUM} ${CHROMIUM})
execute_process(COMMAND ${NODE} --test ui_test.mjs WORKING_DIRECTORY ${dir}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the browser test of vrel ui failed (${status})")
endif()
