#ifndef TESTING_RUN_LOOP_H_
#define TESTING_RUN_LOOP_H_

#include <functional>

#include "platform/base/time.h"

namespace aptest {

// Runs the current message loop until |condition| holds or |timeout| of
// real time passed (a safety net for tests that wait on other processes;
// the condition is checked after every bit of work and every few
// milliseconds). Returns whether the condition holds.
bool RunLoopUntil(const std::function<bool()>& condition,
                  base::TimeDelta timeout = base::TimeDelta::Seconds(20));

}  // namespace aptest

#endif  // TESTING_RUN_LOOP_H_
