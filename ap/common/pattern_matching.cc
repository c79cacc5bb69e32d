#include "ap/common/pattern_matching.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <streambuf>

#include "ap/common/safe_file.h"
#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kInitialBufferSize = 4096;

// Reads at most |limit| bytes of a descriptor from where it stands: a file
// that grows while it is read ends where it ended when it was measured.
class LimitedFileBuffer : public std::streambuf {
 public:
  LimitedFileBuffer(int fd, uint64_t limit) : fd_(fd), remaining_(limit) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (remaining_ == 0) return traits_type::eof();
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(remaining_, sizeof(buffer_)));
    const ssize_t n = HANDLE_EINTR(read(fd_, buffer_, wanted));
    if (n <= 0) return traits_type::eof();
    remaining_ -= n;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const int fd_;
  uint64_t remaining_;
  char buffer_[16 * 1024];
};

// In the order they run: a UUID's digits are stars before the hexadecimal
// run and MAC patterns look at them, and a run of exactly 12 digits is left
// to the MAC pattern (the run pattern needs 13).
constexpr char kUuidPattern[] =
    "([[:xdigit:]]{8}-([[:xdigit:]]{4}-){3}[[:xdigit:]]{12})";
constexpr char kHexRunPattern[] = "([[:xdigit:]]{12}[[:xdigit:]]+)";
constexpr char kMacAddressPattern[] =
    "([[:xdigit:]]{2}:?[[:xdigit:]]{2}:?[[:xdigit:]]{2}:?[[:xdigit:]]{2}:?"
    "[[:xdigit:]]{2}:?[[:xdigit:]]{2})";
constexpr char kUrlPattern[] = "(https?://[^\"',;!<> ]*)";
constexpr char kEmailPattern[] = "([^@\"',;!<> ]*@[^@\"',;!<> ]*)";

void ReplaceWithStars(char* match, size_t length) {
  std::memset(match, '*', length);
}

}  // namespace

std::unique_ptr<re2::RE2> CompilePattern(const std::string& pattern) {
  auto compiled_pattern = std::make_unique<re2::RE2>(pattern);
  CHECK(compiled_pattern->ok()) << "compiled_pattern->ok()";
  return compiled_pattern;
}

struct TextSanitizer::PatternEntry {
  std::unique_ptr<re2::RE2> pattern;
  Replacement replacement;
};

TextSanitizer::TextSanitizer(size_t tail_limit)
    : tail_limit_(tail_limit), buffer_(kInitialBufferSize) {
  AddPattern(kUuidPattern, ReplaceWithStars);
  AddPattern(kHexRunPattern, ReplaceWithStars);
  AddPattern(kMacAddressPattern, [this](char* match, size_t length) {
    ReplaceMacAddress(match, length);
  });
  AddPattern(kUrlPattern, ReplaceWithStars);
  AddPattern(kEmailPattern, ReplaceWithStars);
}

TextSanitizer::~TextSanitizer() = default;

void TextSanitizer::AddPattern(const std::string& pattern,
                               Replacement replacement) {
  patterns_.push_back(
      PatternEntry{CompilePattern(pattern), std::move(replacement)});
}

void TextSanitizer::SanitizeBuffer(char* buffer, size_t length) {
  const re2::StringPiece text(buffer, length);
  for (const PatternEntry& entry : patterns_) {
    size_t position = 0;
    re2::StringPiece match;
    while (position <= length &&
           entry.pattern->Match(text, position, length, re2::RE2::UNANCHORED,
                                &match, 1)) {
      const size_t start = static_cast<size_t>(match.data() - buffer);
      entry.replacement(buffer + start, match.size());
      // An empty match would find itself again.
      position = start + std::max<size_t>(match.size(), 1);
    }
  }
}

void TextSanitizer::SanitizeBuffer(char* text) {
  SanitizeBuffer(text, std::strlen(text));
}

bool TextSanitizer::SanitizeStream(std::istream* input, std::string* output) {
  std::string line;
  while (std::getline(*input, line)) {
    if (buffer_.size() < line.size() + 1) buffer_.resize(line.size() + 1);
    std::memcpy(buffer_.data(), line.data(), line.size());
    buffer_[line.size()] = '\0';
    // The whole line, not up to a zero byte inside it: text after a zero
    // byte leaves the device too.
    SanitizeBuffer(buffer_.data(), line.size());
    output->append(buffer_.data(), line.size());
    if (!input->eof()) output->push_back('\n');
  }
  return true;
}

bool TextSanitizer::Sanitize(const std::string& input, std::string* output) {
  std::istringstream stream(input);
  return SanitizeStream(&stream, output);
}

bool TextSanitizer::SanitizeFile(const std::string& path, std::string* output) {
  // Some of the files lie where anyone can write (/tmp): a link planted
  // there must not bring another file into a report, nor a FIFO hold the
  // reader.
  base::ScopedFD fd = OpenFileSafely(base::FilePath(path));
  if (!fd) {
    LOG(WARNING) << "Failed to open '" << path << "'";
    return false;
  }
  bool discard_line = true;
  // What is read: the file as long as it is now, or of a file that can't
  // be measured (the kernel's tables) no more than the limit.
  uint64_t length = tail_limit_;
  const off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size < 0) {
    // No end to seek to: read from where the descriptor stands, the start.
  } else if (size == 0) {
    // The kernel sizes its own files (/proc/sys) as empty and fills them
    // when read: from the start, up to the limit.
    lseek(fd.get(), 0, SEEK_SET);
    discard_line = false;
  } else if (static_cast<uint64_t>(size) <= tail_limit_) {
    lseek(fd.get(), 0, SEEK_SET);
    length = size;
    discard_line = false;
  } else {
    lseek(fd.get(), size - static_cast<off_t>(tail_limit_), SEEK_SET);
  }
  LimitedFileBuffer buffer(fd.get(), length);
  std::istream input(&buffer);
  if (discard_line &&
      !input.ignore(std::numeric_limits<std::streamsize>::max(), '\n')) {
    LOG(WARNING) << "Failed to read and discard first line";
    return false;
  }
  return SanitizeStream(&input, output);
}

void TextSanitizer::ReplaceMacAddress(char* match, size_t length) {
  // The pattern only matches 12 hexadecimal digits with optional colons.
  const MacAddress address(std::string(match, length));
  auto it = pseudonyms_.find(address);
  if (it == pseudonyms_.end()) {
    const std::string pseudonym = base::StringPrintf(
        "%6.6s%.6zx", address.ToHexString().c_str(), pseudonyms_.size() + 1);
    it = pseudonyms_.emplace(address, pseudonym).first;
  }
  const std::string& pseudonym = it->second;
  const size_t copied = std::min(length, pseudonym.size());
  std::memcpy(match, pseudonym.data(), copied);
  std::memset(match + copied, ' ', length - copied);
}

}  // namespace ap
}  // namespace quorvane
