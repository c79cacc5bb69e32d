// Regular expressions of the program (RE2) and the sanitizer that strips
// identifiers (UUIDs, serial-like hexadecimal runs, MAC addresses, URLs,
// e-mail addresses) from text that leaves the device.

#ifndef AP_COMMON_PATTERN_MATCHING_H_
#define AP_COMMON_PATTERN_MATCHING_H_

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/common/mac_address.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane {
namespace ap {

// Compiles |pattern| with RE2's default options. Every pattern of this
// program is a constant, so one that does not compile is a programming
// error (fatal).
std::unique_ptr<re2::RE2> CompilePattern(const std::string& pattern);

// Rewrites identifiers in text in place: every match keeps its length. MAC
// addresses get a pseudonym that keeps the manufacturer prefix and numbers
// the addresses in the order this sanitizer first saw them, so that one
// station still reads as one station.
class TextSanitizer {
 public:
  // Called with the start of a match inside the buffer and its length;
  // rewrites those bytes in place.
  using Replacement = std::function<void(char* match, size_t length)>;

  // |tail_limit| is the most a file reader on top of this sanitizer takes
  // from the end of a file; the sanitizer itself does not use it.
  explicit TextSanitizer(size_t tail_limit);
  TextSanitizer(const TextSanitizer&) = delete;
  TextSanitizer& operator=(const TextSanitizer&) = delete;
  ~TextSanitizer();

  // Appends |pattern| (one capture group around the whole match) to the
  // patterns applied by SanitizeBuffer, after those already there.
  void AddPattern(const std::string& pattern, Replacement replacement);

  // Applies every pattern in turn to the |length| bytes at |buffer|.
  void SanitizeBuffer(char* buffer, size_t length);
  // The same over zero-terminated text.
  void SanitizeBuffer(char* text);

  // Reads |input| line by line ("\n" ends a line) and appends every line,
  // sanitized, to |output|, with its "\n" when it had one: the output has
  // the input's line structure and length. Always true.
  bool SanitizeStream(std::istream* input, std::string* output);
  // SanitizeStream over |input|. Always true.
  bool Sanitize(const std::string& input, std::string* output);
  // Appends the file at |path|, sanitized, to |output|. Of a file longer
  // than tail_limit() only the last tail_limit() bytes are read, less the
  // partial line they start with; a file whose end can't be sought (the
  // kernel's /proc and /sys tables) loses its first line, their header.
  // False when the file can't be opened or that first line can't be read.
  bool SanitizeFile(const std::string& path, std::string* output);

  size_t tail_limit() const { return tail_limit_; }
  // Every MAC address replaced so far, in ascending byte order, with the
  // pseudonym that replaced it.
  const std::map<MacAddress, std::string>& mac_pseudonyms() const {
    return pseudonyms_;
  }

 private:
  struct PatternEntry;

  void ReplaceMacAddress(char* match, size_t length);

  const size_t tail_limit_;
  std::vector<char> buffer_;
  std::vector<PatternEntry> patterns_;
  std::map<MacAddress, std::string> pseudonyms_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_COMMON_PATTERN_MATCHING_H_
