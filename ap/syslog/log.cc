#include "ap/syslog/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace syslog {

namespace {

struct LogState {
  std::mutex mu;
  LogSink sink;
  std::vector<std::string>* capture = nullptr;
};

LogState& State() {
  static LogState* state = new LogState;  // Used until the very end.
  return *state;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(State().mu);
  State().sink = std::move(sink);
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(State().mu);
  delete State().capture;
  State().capture = new std::vector<std::string>;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(State().mu);
  delete State().capture;
  State().capture = nullptr;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(State().mu);
  return State().capture ? *State().capture : std::vector<std::string>();
}

bool LogCapture::Contains(const std::string& text) const {
  for (const std::string& line : Lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

LogLine::LogLine(const char* file, int line, bool fatal) : fatal_(fatal) {
  const char* base = std::strrchr(file, '/');
  stream_ << (base ? base + 1 : file) << ':' << line << ": ";
}

LogLine::LogLine(const char* file, int line, uint64_t held_back)
    : LogLine(file, line, false) {
  held_back_ = held_back;
}

LogLine::~LogLine() {
  std::string text = stream_.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (held_back_ > 0) text += logging::HeldBackNote(held_back_);
  // Outside text may end up in a line: no line can hold a second one.
  std::string line = base::EscapeControlCharacters(text);
  {
    // One lock for both outputs keeps lines of different tasks whole and in
    // the same order in syslog and on standard error.
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    if (state.capture) state.capture->push_back(line);
    if (state.sink) state.sink(line);
    WriteAll(STDERR_FILENO, line + "\n");
  }
  // Other tasks keep running; leave without destructors under their feet.
  if (fatal_) std::_Exit(1);
}

}  // namespace syslog
}  // namespace ap
}  // namespace quorvane
