// Included first in every source of the fuzzing build (see fuzz/toolchain.cmake):
// clang 16 to 18 implement what libstdc++'s <expected> needs from concepts but
// report an older level, which hides the header.
#pragma once

#if defined(__clang__) && __clang_major__ >= 16 && __cpp_concepts < 202002L
#undef __cpp_concepts
#define __cpp_concepts 202002L
#endif
