# One set of warnings for all our code: the firmware's, and the board, the
# tools, the tests and the benchmark link `ledshow_warnings` for the same set.
set(LEDSHOW_WARNINGS -Wall -Wextra -Werror -Wshadow -Wconversion -Wno-sign-conversion)
add_library(ledshow_warnings INTERFACE)
target_compile_options(ledshow_warnings INTERFACE ${LEDSHOW_WARNINGS})
# g++ 12 at -O2 and above reports a false overlap in std::string's operator+
# (its -Wrestrict bug 105329); clang takes the same code without a word.
target_compile_options(ledshow_warnings INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
