# Compiler warnings for our own code, as errors where VEXA_WERROR is on.
add_library(vexa_warnings INTERFACE)
target_compile_options(vexa_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
                                               -Wnon-virtual-dtor)
# GCC 12 reports std::string's own inlined copies at -O3 as overlapping
# (GCC bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(vexa_warnings INTERFACE -Wno-restrict)
endif()
# Clang checks the lock's rules written as thread-safety annotations
# (port/thread_annotations.h): which data the lock guards, which functions need
# it held and which take it. Every clang build checks them; the tsa preset is
# the one CI builds for it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(vexa_warnings INTERFACE -Wthread-safety)
endif()
if(VEXA_WERROR)
  target_compile_options(vexa_warnings INTERFACE -Werror)
endif()
