// What a fuzz target requires of the code it runs: a check that fails ends
// the run as a crash, which the fuzzer reports with its input.

#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstdlib>

namespace fuzzing {

inline void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace fuzzing

#endif  // FUZZ_FUZZ_CHECK_H_
