# vantrel_build_flags: the warnings and sanitizer flags of our own targets.
# Libraries get it from vantrel_library(); our executables and tests link it
# themselves. Third-party code (GoogleTest) never sees these flags.
#
# vantrel_warnings is the warning part alone, for code that must not carry a
# sanitizer runtime (the modem-line library preloaded into other processes).
add_library(vantrel_warnings INTERFACE)
add_library(vantrel_build_flags INTERFACE)
target_link_libraries(vantrel_build_flags INTERFACE vantrel_warnings)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vantrel_warnings INTERFACE -Wall -Wextra $<$<BOOL:${VANTREL_WERROR}>:-Werror>)
  if(VANTREL_SANITIZE)
    set(vantrel_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all)
    target_compile_options(vantrel_build_flags INTERFACE ${vantrel_sanitize} -fno-omit-frame-pointer)
    target_link_options(vantrel_build_flags INTERFACE ${vantrel_sanitize})
  endif()
elseif(MSVC)
  target_compile_options(vantrel_warnings INTERFACE /W4 $<$<BOOL:${VANTREL_WERROR}>:/WX> /utf-8 /permissive-)
  if(VANTREL_SANITIZE)
    target_compile_options(vantrel_build_flags INTERFACE /fsanitize=address)
  endif()
endif()
