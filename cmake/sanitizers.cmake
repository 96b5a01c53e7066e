# Sanitizer builds apply to everything, third-party test libraries included,
# so that container annotations and the like match across the link.
if(VEXA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VEXA_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The fuzz build puts coverage hooks into every target, the libraries above
# all, so that libFuzzer is guided by the code under test and not by the
# harness alone. Only the fuzzers link libFuzzer itself (fuzz/CMakeLists.txt).
if(VEXA_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
