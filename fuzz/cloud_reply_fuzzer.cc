// Plays the replies the daemons take from the network over HTTP(S) to the
// code that reads them: the OAuth2 token endpoint's replies to a refresh
// and to a code exchange, a mesh child's system status and diagnostic
// report as the diagnostics daemon collects them, and the shared JSON reply
// parser through which the update management API's reply is read. Nothing
// may crash; every callback runs once; a child is in exactly one of the
// fetch's two maps, and its report no larger than the cap.
//
// Input: records (see fuzz_records.h) "reply STATUS TYPE" whose body is the
// reply's body (STATUS 0: the connection failed), taken in turn by: the
// token refresh, the code exchange, the child's status, the child's report.
// The last record is also given to the JSON reply parser.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/common/oauth2_manager.h"
#include "ap-daemons/triager/report_fetcher.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/test_message_loop.h"
#include "platform/stavro/http/http_request.h"
#include "testing/http_stub/scripted_transport.h"
#include "testing/temp_dir.h"

namespace {

using fuzzing::Check;

constexpr size_t kReportCap = 4096;

struct Fixture {
  Fixture() { fuzzing::QuietLogging(); }
  base::TestMessageLoop loop;
  fuzzing::ExitTempDir dir;
};

aptest::ScriptedTransport::Reply ReplyOf(const fuzzing::Record& record) {
  aptest::ScriptedTransport::Reply reply;
  const size_t space = record.argument.find(' ');
  reply.status = fuzzing::IntArgument(record.argument.substr(0, space), 0);
  reply.content_type =
      space == std::string::npos ? "" : record.argument.substr(space + 1);
  reply.body = record.body;
  reply.fail = reply.status == 0;
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  std::vector<aptest::ScriptedTransport::Reply> replies;
  for (const fuzzing::Record& record : fuzzing::SplitRecords(data, size)) {
    if (record.word == "reply") replies.push_back(ReplyOf(record));
  }
  auto next = [&replies](size_t index) {
    auto transport = std::make_shared<aptest::ScriptedTransport>();
    if (index < replies.size()) transport->Add(replies[index]);
    return transport;
  };

  // The token endpoint.
  const base::FilePath token_file =
      base::FilePath(fixture->dir.path()) / "refresh_token";
  base::WriteFile(token_file, "1//0stored-refresh-token");
  {
    quorvane::ap::OAuth2Manager refreshing("client", "secret", "scope",
                                           token_file, next(0),
                                           "https://token.invalid/token");
    fixture->loop.RunUntilIdle();
    refreshing.GetAccessToken();
  }
  {
    quorvane::ap::OAuth2Manager exchanging(
        "client", "secret", "scope",
        base::FilePath(fixture->dir.path()) / "missing", next(1),
        "https://token.invalid/token");
    int calls = 0;
    exchanging.FetchRefreshToken("4/code", [&calls](bool) { ++calls; });
    fixture->loop.RunUntilIdle();
    Check(calls == 1);
    base::DeleteFile(base::FilePath(fixture->dir.path()) / "missing");
  }

  // A mesh child's status and report.
  {
    quorvane::ap::ReportFetcher fetcher(next(2), next(3), 0, kReportCap,
                                        kReportCap);
    int generated = 0;
    int done = 0;
    fetcher.FetchReports(
        {"192.168.86.30"}, [&generated] { ++generated; },
        [&done](const quorvane::ap::ReportFetcher::ReportMap& reports,
                const quorvane::ap::ReportFetcher::ErrorMap& errors) {
          ++done;
          Check(reports.size() + errors.size() == 1);
          for (const auto& [host, report] : reports) {
            Check(report->size() <= kReportCap);
          }
        });
    fixture->loop.RunUntilIdle();
    Check(generated == 1 && done == 1);
  }

  if (!replies.empty() && !replies.back().fail) {
    const stavro::http::Response response(
        replies.back().status, "",
        {{"Content-Type", replies.back().content_type}}, replies.back().body);
    int status = 0;
    std::optional<nlohmann::json> json =
        stavro::http::ParseJsonResponse(&response, &status, nullptr);
    Check(status == replies.back().status);
    if (json) Check(json->is_object());
  }
  return 0;
}
