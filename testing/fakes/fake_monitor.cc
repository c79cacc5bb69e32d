#include "testing/fakes/fake_monitor.h"

namespace aptest {

FakeMonitor::FakeMonitor(FakeHost* host)
    : BooleanPropertyFake(
          host, {kService, kObjectManagerPath, kManagerPath, kManagerInterface,
                 "WanIdle", kControlPath, kControlInterface, "SetWanIdle"}) {}

}  // namespace aptest
