// Plays a conversation of the smart-light module with the LAN: its
// configuration file as it finds it at start, the bridges the discovery
// service and SSDP report, commands that make it pair, poll, change and
// list, and the bridge's answers to each request as they arrive over HTTP
// (status, content type, body). Nothing may crash, no command may be
// answered twice, and the state the module publishes must be a JSON object.
//
// Input: records (see fuzz_records.h):
//   conf            the body is hue.conf, read when the module starts
//   nupnp           body lines "ID ADDRESS": one discovery service answer
//   reply STATUS TYPE  the answer to the next request (TYPE may be empty)
//   ssdp ADDRESS    body lines "Name: value"; SERVER also gives the tokens
//   command NAME    the body holds the command's JSON parameters
//   wait SECONDS    the time passes (polls, time-outs)

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "actions/local-actions/connected_device_info.h"
#include "actions/local-actions/hue/hue_module.h"
#include "actions/local-actions/quorvane/quorvane_http_client.h"
#include "actions/local-actions/test_fakes.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/temp_dir.h"

namespace {

using quorvane::actions::ActionError;
using quorvane::actions::ConnectedDeviceInfo;
using quorvane::actions::FakeMetrics;
using quorvane::actions::FakeNupnpClient;
using quorvane::actions::FakeSsdpClient;
using quorvane::actions::HueModule;
using quorvane::actions::QuorvaneHttpClient;
using quorvane::actions::SsdpDevice;

using fuzzing::Check;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
  }
  base::TestMessageLoop loop;
  fuzzing::ExitTempDir dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  const std::vector<fuzzing::Record> records =
      fuzzing::SplitRecords(data, size);

  const base::FilePath path = base::FilePath(fixture->dir.path()) / "hue.conf";
  base::DeleteFile(path);
  auto transport = std::make_shared<aptest::ScriptedTransport>();
  FakeNupnpClient nupnp;
  for (const fuzzing::Record& record : records) {
    if (record.word == "conf") {
      base::WriteFile(path, record.body);
    } else if (record.word == "nupnp") {
      FakeNupnpClient::Result result{true, {}};
      for (const std::string& line : Lines(record.body)) {
        const size_t space = line.find(' ');
        result.bridges.emplace_back(
            line.substr(0, space),
            space == std::string::npos ? "" : line.substr(space + 1));
      }
      nupnp.results.push_back(result);
    } else if (record.word == "reply") {
      aptest::ScriptedTransport::Reply reply;
      const size_t space = record.argument.find(' ');
      reply.status = fuzzing::IntArgument(record.argument.substr(0, space), 0);
      reply.content_type =
          space == std::string::npos ? "" : record.argument.substr(space + 1);
      reply.body = record.body;
      reply.fail = reply.status == 0;
      transport->Add(reply);
    }
  }

  QuorvaneHttpClient http(transport);
  ConnectedDeviceInfo devices;
  devices.SetIpAddress("BRIDGE1", "192.168.86.40");
  FakeMetrics metrics;
  FakeSsdpClient ssdp;
  int published = 0;
  int pending = 0;
  {
    HueModule module(&http, &devices, &metrics, &nupnp, &ssdp, path);
    module.SetStateChangedCallback([&published](const nlohmann::json& state) {
      Check(state.is_object());
      ++published;
    });
    for (const fuzzing::Record& record : records) {
      if (record.word == "ssdp") {
        SsdpDevice device;
        device.address = record.argument;
        for (const std::string& line : Lines(record.body)) {
          const size_t colon = line.find(':');
          if (colon == std::string::npos) continue;
          const std::string name = line.substr(0, colon);
          const std::string value =
              line.substr(std::min(line.size(), colon + 2));
          device.headers.emplace_back(name, value);
          if (name == "SERVER") {
            std::istringstream tokens(value);
            for (std::string token; tokens >> token;) {
              device.server_tokens.push_back(token);
            }
          }
        }
        ssdp.Announce(device);
      } else if (record.word == "command") {
        nlohmann::json parameters =
            nlohmann::json::parse(record.body, nullptr, false);
        if (parameters.is_discarded()) parameters = nlohmann::json::object();
        ++pending;
        auto answered = std::make_shared<bool>(false);
        module.ExecuteCommand(
            record.argument, parameters,
            [&pending, answered](bool, const ActionError&,
                                 const nlohmann::json&) {
              Check(!*answered);
              *answered = true;
              --pending;
            });
      } else if (record.word == "wait") {
        fixture->loop.FastForwardBy(
            base::TimeDelta::Seconds(fuzzing::IntArgument(record.argument, 1)));
      }
    }
    fixture->loop.FastForwardBy(base::TimeDelta::Seconds(60));
    Check(module.GetState().is_object());
    Check(pending >= 0);
  }
  // What the module left behind is a file it reads again.
  {
    HueModule again(&http, &devices, &metrics, &nupnp, &ssdp, path);
    Check(again.GetState().is_object());
  }
  fixture->loop.FastForwardBy(base::TimeDelta::Seconds(1));
  return 0;
}
