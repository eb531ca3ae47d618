# The fuzz build: every library compiled with libFuzzer's coverage hooks and with address and
# undefined-behaviour checks, so that the targets in fuzz/ find memory errors and undefined
# behaviour in our code, not only crashes. Only clang has libFuzzer.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORVEX_FUZZ needs clang (configure with CC=clang CXX=clang++; scripts/fuzz does)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
# No precompiled headers: clang's records the build folder, so every object that used one would
# miss ccache in another checkout; without them the fuzz build costs about 5% more from cold.
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
