# The fuzz target for the GDB server's packets, for a clang build with
# libFuzzer: include() this after the tools, which define ledshow_gdb.
add_executable(fuzz_gdb_packet ${CMAKE_CURRENT_LIST_DIR}/gdb_packet_fuzzer.cpp)
target_include_directories(fuzz_gdb_packet PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/gdb)
target_link_libraries(fuzz_gdb_packet PRIVATE ledshow_gdb)
# Coverage for the library as well, so that the fuzzer can find its way in.
target_compile_options(ledshow_gdb PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_compile_options(fuzz_gdb_packet PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_gdb_packet PRIVATE -fsanitize=fuzzer,address,undefined)
