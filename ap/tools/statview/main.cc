// statview: prints one piece of the access point's state for a shell on the
// device. It only reads.

#include <iostream>
#include <string>
#include <vector>

#include "ap/proto/protobuf_runtime.h"
#include "ap/tools/statview/dumper.h"

int main(int argc, char** argv) {
  quorvane::ap::VerifyProtobufRuntime();
  std::vector<std::string> args(argv, argv + argc);
  return quorvane::ap::statview::Run(args, std::cout, std::cerr);
}
