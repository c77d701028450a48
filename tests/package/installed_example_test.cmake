# The library as a program outside this tree uses it: installs the build into a fresh prefix,
# compiles every installed public header with nothing but that prefix's include directory, builds
# examples/ against the installed CMake package (find_package(vrel), vrel::vrel), and runs the
# example beside the installed vrel command in a temporary home.
#   cmake -DBUILD_DIR=... -DLIBDIR=lib -DEXAMPLE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=...
#         [-DLAUNCHER=...] -P installed_example_test.cmake
cmake_minimum_required(VERSION 3.25)

# run(NAME COMMAND...): runs the command with a time limit; OUTPUT gets its standard output.
function(run name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE err TIMEOUT 240)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name} failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/vrel ${LIBDIR}/libvrel.a include/vrel/send.hpp
                  ${LIBDIR}/cmake/vrel/vrelConfig.cmake ${LIBDIR}/cmake/vrel/vrelConfigVersion.cmake
                  share/doc/vrel/LICENSE share/doc/vrel/licenses/README.txt)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "cmake --install put no ${installed} under the prefix")
  endif()
endforeach()
# Only the public headers, and they include nothing but one another.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
set(all_headers "")
foreach(header IN LISTS headers)
  if(NOT header MATCHES "^vrel/[a-z_]+\\.hpp$")
    message(FATAL_ERROR "a header outside include/vrel/ was installed: ${header}")
  endif()
  string(APPEND all_headers "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK_DIR}/all_headers.cpp "${all_headers}")
run("compiling every public header" ${CXX} -std=c++23 -fsyntax-only -I${prefix}/include
  ${WORK_DIR}/all_headers.cpp)

set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
run("configuring the example" ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/build
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} ${launcher}
  -DCMAKE_PREFIX_PATH=${prefix})
run("building the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# The example and the installed command in a home of their own; the agent joins with this
# script's process as its own, so it counts as running and the message is "sent" (queued in its
# spool, as nobody listens).
set(ENV{ZUT_HOME} ${WORK_DIR}/home)
unset(ENV{VREL})
set(vrel ${prefix}/bin/vrel)
set(example ${WORK_DIR}/build/send_message)
run("vrel join" ${vrel} join bob)

run("the example" ${example} bob hello from the example)
if(NOT OUTPUT STREQUAL "{\"target\":\"bob\",\"status\":\"sent\",\"queued\":false}\n")
  message(FATAL_ERROR "the example printed: ${OUTPUT}")
endif()
run("the example" ${example} nobody hello)
if(NOT OUTPUT STREQUAL "{\"target\":\"nobody\",\"status\":\"no_perch\",\"queued\":false}\n")
  message(FATAL_ERROR "the example printed: ${OUTPUT}")
endif()
run("vrel inbox" ${vrel} inbox bob)
if(NOT OUTPUT MATCHES "\"from\":\"\",\"body\":\"hello from the example\"")
  message(FATAL_ERROR "the message is not in bob's inbox: ${OUTPUT}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
