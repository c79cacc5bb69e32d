// The text format of the fuzz inputs that script a conversation: records
// separated by a line "%%", each a head line (a word and its arguments)
// and a body, the rest of the record. Readable seeds, and any bytes still
// make records.

#ifndef FUZZ_FUZZ_RECORDS_H_
#define FUZZ_FUZZ_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzzing {

struct Record {
  std::string word;
  // The rest of the head line, after one space.
  std::string argument;
  std::string body;
};

inline std::vector<Record> SplitRecords(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  static const std::string kSeparator = "\n%%\n";
  std::vector<Record> records;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find(kSeparator, start);
    if (end == std::string::npos) end = input.size();
    const std::string text = input.substr(start, end - start);
    Record record;
    const size_t line_end = text.find('\n');
    const std::string head = text.substr(0, line_end);
    if (line_end != std::string::npos) record.body = text.substr(line_end + 1);
    const size_t space = head.find(' ');
    record.word = head.substr(0, space);
    if (space != std::string::npos) record.argument = head.substr(space + 1);
    records.push_back(std::move(record));
    start = end + kSeparator.size();
  }
  return records;
}

// A decimal argument, |fallback| when it is none.
inline int IntArgument(const std::string& text, int fallback) {
  if (text.empty() || text.size() > 9) return fallback;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace fuzzing

#endif  // FUZZ_FUZZ_RECORDS_H_
