#include "ap/common/pattern_matching.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/base/logging.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

constexpr size_t kInitialBufferSize = 4096;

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
  std::ifstream input(path, std::ios::binary);
  if (!input.is_open()) {
    LOG(WARNING) << "Failed to open '" << path << "'";
    return false;
  }
  bool discard_line = true;
  input.seekg(0, std::ios::end);
  const std::streamoff size = input.fail() ? -1 : std::streamoff(input.tellg());
  if (size < 0) {
    // No end to seek to: read from where the stream stands, the start.
    input.clear();
  } else if (static_cast<uint64_t>(size) <= tail_limit_) {
    input.seekg(0, std::ios::beg);
    discard_line = false;
  } else {
    input.seekg(size - static_cast<std::streamoff>(tail_limit_), std::ios::beg);
  }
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
