// Feeds arbitrary bytes to the HTTP/1.1 client's answer parser as a peer
// could send them: the status line, headers, a body framed by
// Content-Length, by chunks (sizes, extensions, trailers) or by the end of
// the connection, then the connection's end. The bytes go in whole and
// again in pieces of sizes the input chooses, as reads could return them;
// both must end alike, and an accepted body never exceeds the cap.
//
// Input: one byte of options (bit 0: the answer to a HEAD request; bit 1:
// a 16-byte body cap instead of 64 KiB; bit 2: don't report the end of the
// connection), one byte of piece size (0 means one byte), then the answer.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/stavro/http/http_exchange.h"

namespace {

using stavro::http::Response;
using stavro::http::ResponseParser;

using fuzzing::Check;

struct Outcome {
  ResponseParser::State state;
  bool head_complete;
  std::unique_ptr<Response> response;
};

Outcome Parse(const std::string& answer, size_t piece, bool no_body,
              size_t cap, bool finish) {
  ResponseParser parser(no_body, cap);
  ResponseParser::State state = ResponseParser::State::kMore;
  for (size_t offset = 0;
       offset < answer.size() && state == ResponseParser::State::kMore;
       offset += piece) {
    // An exact-size heap copy of each piece, so that a read past its end
    // is caught.
    const std::string bytes = answer.substr(offset, piece);
    state = parser.Feed(bytes.data(), bytes.size());
  }
  if (state == ResponseParser::State::kMore && finish) state = parser.Finish();
  Outcome outcome{state, parser.head_complete(), nullptr};
  if (state == ResponseParser::State::kDone) {
    outcome.response = parser.TakeResponse();
  } else if (state == ResponseParser::State::kError) {
    Check(parser.error_code()[0] != '\0' && !parser.error().empty());
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool no_body = data[0] & 1;
  const size_t cap = (data[0] & 2) ? 16 : 64 * 1024;
  const bool finish = !(data[0] & 4);
  const size_t piece = data[1] == 0 ? 1 : data[1];
  const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = Parse(answer, answer.size() + 1, no_body, cap, finish);
  const Outcome pieces = Parse(answer, piece, no_body, cap, finish);
  Check(whole.state == pieces.state);
  Check(whole.head_complete == pieces.head_complete);
  if (whole.state != ResponseParser::State::kDone) return 0;

  const Response& a = *whole.response;
  const Response& b = *pieces.response;
  Check(a.GetStatusCode() >= 100 && a.GetStatusCode() <= 999);
  Check(a.GetData().size() <= cap);
  if (no_body) Check(a.GetData().empty());
  Check(a.GetStatusCode() == b.GetStatusCode());
  Check(a.GetStatusText() == b.GetStatusText());
  Check(a.GetHeaders() == b.GetHeaders());
  Check(a.GetData() == b.GetData());
  // The body's bytes came from the answer.
  Check(a.GetData().size() <= answer.size());
  return 0;
}
