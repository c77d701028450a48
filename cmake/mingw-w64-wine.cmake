# Cross builds for 64-bit Windows that link and run: the static builds of
# cmake/mingw-w64-static.cmake, and Wine to run the programs here: CTest and the test discovery of
# GoogleTest start every .exe through it (by way of cmake/wine-run). Use:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-wine.cmake
#   -DVREL_WINDOWS_PREFIX="<sqlite prefix>;<googletest prefix>" ...  (see scripts/test-windows)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)

find_program(VREL_WINE NAMES wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
