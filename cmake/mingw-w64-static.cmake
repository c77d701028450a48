# Cross builds for 64-bit Windows that link: the MinGW-w64 toolchain of cmake/mingw-w64.cmake, the
# Windows builds of the dependencies installed under the prefixes listed in VREL_WINDOWS_PREFIX,
# and everything linked statically (no DLL has to sit beside a program). Use (scripts/package):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-static.cmake
#   -DVREL_WINDOWS_PREFIX="<sqlite prefix>" ...
# cmake/mingw-w64-wine.cmake adds Wine to run the programs.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# The toolchain file is read again for every try-compile project, which sees only the variables
# named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VREL_WINDOWS_PREFIX)
list(APPEND CMAKE_FIND_ROOT_PATH ${VREL_WINDOWS_PREFIX})

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
