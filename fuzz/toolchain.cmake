# Compiler settings of the fuzzing build (LINED_FUZZ=ON): every source is
# instrumented for libFuzzer's coverage feedback and built with AddressSanitizer
# and UndefinedBehaviorSanitizer; the fuzz targets add the libFuzzer driver,
# and the tests, built in the same tree, run under the same sanitizers.
#
# Why clang 16: the code uses std::expected from libstdc++ 12, whose <expected>
# is only declared when __cpp_concepts >= 202002L. Clang reports 201907L up to
# version 18 although the one feature the header needs beyond that, several
# destructors and copy/move members picked by their requires-clauses (P0848,
# conditionally trivial special members), works from clang 16 on. Clang 14,
# the default clang on Debian 12, lacks P0848: with the level raised it takes
# the first-declared (defaulted, hence deleted) destructor of
# expected<std::string, E> and the code does not compile. So the build needs
# clang 16, and fuzz/concepts_level.h raises the reported level for it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "LINED_FUZZ needs clang 16 or later (scripts/setup installs clang-16): "
                        "configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-include ${PROJECT_SOURCE_DIR}/fuzz/concepts_level.h)
add_compile_options(-fsanitize=fuzzer-no-link)
