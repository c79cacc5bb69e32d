#include "testing/fakes/fake_update_manager.h"

namespace aptest {

FakeUpdateManager::FakeUpdateManager(FakeHost* host)
    : BooleanPropertyFake(
          host, {kService, kObjectManagerPath, kManagerPath, kManagerInterface,
                 "UpdateRequired", kControlPath, kControlInterface,
                 "SetUpdateRequired"}) {}

}  // namespace aptest
