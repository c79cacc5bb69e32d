// Holds the CPU it runs on for BUSY_MS every PERIOD_MS, at a real-time
// priority when it may take one, so that every process pinned to that CPU
// is stalled at the same moments: a repeatable stand-in for the stalls of a
// busy machine (interrupts, kernel threads), which set a server's tail.
//
//   cpu_stall PERIOD_MS BUSY_MS

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PERIOD_MS BUSY_MS\n", argv[0]);
    return 2;
  }
  const double period = atof(argv[1]) / 1000;
  const double busy = atof(argv[2]) / 1000;
  if (!(period > 0) || !(busy > 0) || busy >= period) {
    fprintf(stderr, "%s: want 0 < BUSY_MS < PERIOD_MS\n", argv[0]);
    return 2;
  }
  sched_param param{};
  param.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
    perror("cpu_stall: no real-time priority, stalls only what yields");
  }
  double next = Now();
  for (;;) {
    next += period;
    const double start = Now();
    while (Now() - start < busy) {
    }
    const double wait = next - Now();
    if (wait > 0) {
      timespec t;
      t.tv_sec = static_cast<time_t>(wait);
      t.tv_nsec = static_cast<long>((wait - static_cast<double>(t.tv_sec)) * 1e9);
      nanosleep(&t, nullptr);
    }
  }
}
