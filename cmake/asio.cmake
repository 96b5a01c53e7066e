# Standalone Asio (Debian's libasio-dev, headers only) as the target vexa_asio.
#
# The cross compiler must not see the native include folder, so for Windows
# builds only Asio's own headers are linked into a folder of the build tree.
find_path(VEXA_ASIO_HEADER_DIR asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(vexa_asio INTERFACE)
target_compile_definitions(vexa_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  set(_asio_dir ${CMAKE_BINARY_DIR}/asio-include)
  file(MAKE_DIRECTORY ${_asio_dir})
  file(CREATE_LINK ${VEXA_ASIO_HEADER_DIR}/asio.hpp ${_asio_dir}/asio.hpp SYMBOLIC)
  file(CREATE_LINK ${VEXA_ASIO_HEADER_DIR}/asio ${_asio_dir}/asio SYMBOLIC)
  target_include_directories(vexa_asio SYSTEM INTERFACE ${_asio_dir})
  target_compile_definitions(vexa_asio INTERFACE _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN)
  target_link_libraries(vexa_asio INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(vexa_asio INTERFACE Threads::Threads)
endif()
