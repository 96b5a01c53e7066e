# nlohmann-json (Debian's nlohmann-json3-dev), header-only: the package's own
# CMake config natively; for a cross build, a directory holding only the
# nlohmann/ headers of the build machine, so that no other host header can be
# picked up in the target's place.
find_package(nlohmann_json 3 QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(VEXA_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include
            NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH REQUIRED)
  set(_json_dir ${CMAKE_BINARY_DIR}/third_party/include)
  file(MAKE_DIRECTORY ${_json_dir})
  file(CREATE_LINK ${VEXA_NLOHMANN_JSON_INCLUDE}/nlohmann ${_json_dir}/nlohmann SYMBOLIC)
  add_library(vexa_nlohmann_json INTERFACE)
  target_include_directories(vexa_nlohmann_json SYSTEM INTERFACE ${_json_dir})
  add_library(nlohmann_json::nlohmann_json ALIAS vexa_nlohmann_json)
endif()
