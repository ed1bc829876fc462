# libFuzzer targets of the engine's parsers (clang only): configure with
# -DVESTRA_ENGINE_FUZZ=ON and -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address.
option(VESTRA_ENGINE_FUZZ "Build the engine's libFuzzer targets" OFF)
if(VESTRA_ENGINE_FUZZ)
  add_executable(engine_base_load_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/base_load_fuzz.cpp)
  target_link_libraries(engine_base_load_fuzz PRIVATE engine_core)
  target_link_options(engine_base_load_fuzz PRIVATE -fsanitize=fuzzer,address)
endif()
