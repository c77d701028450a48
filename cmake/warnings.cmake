# Warnings are always on. Two independent switches add to them:
#   VREL_WERROR   - warnings are errors
#   VREL_SANITIZE - AddressSanitizer and UndefinedBehaviorSanitizer
option(VREL_WERROR "Treat warnings as errors" OFF)
option(VREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

function(vrel_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    if(VREL_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                             -Wno-sign-conversion)
    if(VREL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(VREL_SANITIZE)
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined)
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    endif()
  endif()
endfunction()
