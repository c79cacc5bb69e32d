// ap_fakes: hosts fakes of platform services on the system bus (the
// private bus of a test or of the emulated node).
//   ap_fakes --fakes=upstart[,other...] [--control_service=NAME]
// The control service is taken last, so a test can wait for it. Fakes split
// over several processes (so that one fake's work does not hold up
// another's answers, as with the real separate services) give each process
// a control service name of its own.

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
  std::string control_service = aptest::kFakesService;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--fakes=", 0) == 0) {
      fakes = arg.substr(8);
    } else if (arg.rfind("--control_service=", 0) == 0) {
      control_service = arg.substr(18);
    } else if (arg == "--help") {
      std::cout << "usage: ap_fakes --fakes=NAME[,NAME...] "
                   "[--control_service=NAME]\nfakes:";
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
  if (!host.Start(control_service)) return 1;
  bus.SetDisconnectedCallback([&loop]() { loop.Quit(); });
  loop.Run();
  bus.ShutdownAndBlock();
  return 0;
}
