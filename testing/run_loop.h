#ifndef TESTING_RUN_LOOP_H_
#define TESTING_RUN_LOOP_H_

#include <functional>

#include "platform/base/time.h"

namespace aptest {

// Runs the current message loop until |condition| holds or |timeout| of
// real time passed (a safety net for tests that wait on other processes;
// the condition is checked every 2 ms for the first 100 ms and then less
// often, up to every 20 ms). Returns whether the condition holds.
bool RunLoopUntil(const std::function<bool()>& condition,
                  base::TimeDelta timeout = base::TimeDelta::Seconds(20));

}  // namespace aptest

#endif  // TESTING_RUN_LOOP_H_
