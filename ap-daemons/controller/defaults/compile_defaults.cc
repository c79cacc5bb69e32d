// Build-time tool: compiles the defaults configuration from its text form
// into the binary file the controller loads.
//
//   ap_compile_defaults INPUT.textproto OUTPUT.pbf

#include <google/protobuf/text_format.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ap/proto/storage.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " INPUT.textproto OUTPUT.pbf\n";
    return 2;
  }
  std::ifstream input(argv[1]);
  if (!input) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << input.rdbuf();

  quorvane::ap::DeviceConfiguration configuration;
  if (!google::protobuf::TextFormat::ParseFromString(text.str(),
                                                     &configuration)) {
    std::cerr << argv[1] << ": not a valid DeviceConfiguration\n";
    return 1;
  }
  std::string serialized;
  if (!configuration.SerializeToString(&serialized)) {
    std::cerr << "cannot serialize " << argv[1] << "\n";
    return 1;
  }
  std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
  output << serialized;
  output.close();
  if (!output) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
