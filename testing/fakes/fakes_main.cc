// ap_fakes: hosts fakes of platform services on the system bus (the
// private bus of a test or of the emulated node).
//   ap_fakes --fakes=upstart[,other...]
// The control service is taken last, so a test can wait for it.

#include <signal.h>

#include <iostream>
#include <sstream>
#include <string>

#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "testing/fakes/fake.h"

int main(int argc, char** argv) {
  std::string fakes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--fakes=", 0) == 0) {
      fakes = arg.substr(8);
    } else if (arg == "--help") {
      std::cout << "usage: ap_fakes --fakes=NAME[,NAME...]\nfakes:";
      for (const std::string& name : aptest::KnownFakes()) {
        std::cout << " " << name;
      }
      std::cout << "\n";
      return 0;
    } else {
      std::cerr << "ap_fakes: unknown argument " << arg << "\n";
      return 2;
    }
  }

  base::MessageLoop loop;
  dbus::Bus bus;
  if (!bus.Connect()) return 1;
  aptest::FakeHost host(&bus);
  std::stringstream names(fakes);
  std::string name;
  while (std::getline(names, name, ',')) {
    if (name.empty()) continue;
    if (!host.AddFake(name)) return 1;
  }
  if (!host.Start()) return 1;
  bus.SetDisconnectedCallback([&loop]() { loop.Quit(); });
  loop.Run();
  bus.ShutdownAndBlock();
  return 0;
}
