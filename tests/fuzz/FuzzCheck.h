// Checks of the fuzz targets: a broken invariant names itself on standard error and aborts, which
// libFuzzer reports as a crash with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace pelmar::fuzz {

inline void Require(bool Condition, const char* What) {
  if (!Condition) {
    std::fprintf(stderr, "invariant broken: %s\n", What);
    std::abort();
  }
}

}  // namespace pelmar::fuzz
