// Plants a secret behind a flag named for one in a line of the process
// list, and under a member named for one in the cloud state, among text
// and JSON of the fuzzer's choosing: neither the command-line masking nor
// the cloud state's redaction may let it through, nor crash.
//
// Input: byte 0 picks the secret word (and a short form of one), byte 1
// how the value follows the flag's name ("=", ":", a space or a tab), byte
// 2 the word's upper-case letters, byte 3 the dashes, the member's shape
// and the shape the secret takes on the line (behind a flag named for it,
// a short flag, a header, a JSON member or a setting in another flag's
// value, after a command that takes one, or behind a name that goes on
// past punctuation); the rest, split at
// 0x01, is the text before the word in the name, the text after it, the
// line before the flag, the line after the value, a tail of the secret
// and the cloud state's JSON.

#include <stddef.h>
#include <stdint.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ap-daemons/triager/report_generator.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"

namespace {

using fuzzing::Check;

// What names a secret, as the report's readers are promised.
const char* const kWords[] = {
    "key",           "kek",      "bundle",     "mac",      "token",
    "authorization", "psk",      "secret",     "password", "passwd",
    "passphrase",    "username", "credential", "auth_code"};

std::string Keep(const std::string& text, bool (*keep)(char)) {
  std::string kept;
  for (char c : text) {
    if (keep(c)) kept += c;
  }
  return kept;
}

bool IsFlagCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
         c == '.';
}

bool IsAlnum(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool initialized = [] {
    fuzzing::QuietLogging();
    return true;
  }();
  (void)initialized;
  if (size < 4) return 0;
  std::string word = kWords[data[0] % (sizeof(kWords) / sizeof(kWords[0]))];
  for (size_t i = 0; i < word.size(); ++i) {
    if (data[2] & (1u << (i % 8))) {
      word[i] = static_cast<char>(toupper(static_cast<unsigned char>(word[i])));
    }
  }
  static const char* const kSeparators[] = {"=", ":", " ", "\t", "  "};
  const std::string separator = kSeparators[data[1] % 5];
  std::vector<std::string> parts(6);
  size_t part = 0;
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == 0x01 && part + 1 < parts.size()) {
      ++part;
      continue;
    }
    parts[part] += static_cast<char>(data[i]);
  }
  const std::string secret = "Pl4nted" + Keep(parts[4], IsAlnum);

  // The process list.
  const std::string name =
      Keep(parts[0], IsFlagCharacter) + word + Keep(parts[1], IsFlagCharacter);
  const std::string dashes = (data[3] & 1) ? "--" : "-";
  static const char* const kShortForms[] = {"p", "u", "pw", "pin", "pass"};
  const std::string short_form = kShortForms[data[0] % 5];
  const std::string other = Keep(parts[1], IsFlagCharacter);
  const std::string space = (data[1] & 1) ? " " : "";
  std::string planted;
  switch ((data[3] >> 4) & 7) {
    case 1:
      planted = dashes + short_form + separator +
                (short_form == "u" ? "admin:" : "") + secret;
      break;
    case 2:
      planted = "-H " + word + ":" + space + ((data[1] & 2) ? "Bearer " : "") +
                secret;
      break;
    case 3:
      planted = "-d {\"" + name + "\":" + space + "\"" + secret + "\"}";
      break;
    case 4:
      planted = dashes + other + "=1," + name + "=" + secret;
      break;
    case 5:
      planted = "wpa_passphrase " + Keep(parts[1], IsAlnum) + " " + secret;
      break;
    case 6:
      planted = dashes + other + "+" + name + separator + secret;
      break;
    default:
      planted = dashes + name + separator + secret;
      break;
  }
  std::string line = parts[2] + " " + planted + parts[3];
  // Planted once: the fuzzer's own text may hold it elsewhere.
  if (line.find(secret) == line.rfind(secret)) {
    quorvane::ap::MaskCommandLineSecrets(&line);
    Check(line.find(secret) == std::string::npos);
  }

  // The cloud state.
  nlohmann::ordered_json state = nlohmann::ordered_json::parse(
      parts[5],
      [](int depth, nlohmann::ordered_json::parse_event_t,
         nlohmann::ordered_json&) { return depth <= 40; },
      /*allow_exceptions=*/false);
  if (state.is_discarded()) state = nlohmann::ordered_json::object();
  if (!state.is_object()) {
    state = nlohmann::ordered_json{{"_value", std::move(state)}};
  }
  nlohmann::ordered_json value = secret;
  if (data[3] & 2) value = nlohmann::ordered_json::array({value, 7});
  if (data[3] & 4) value = nlohmann::ordered_json{{"_inner", value}};
  const std::string member = parts[0] + word + parts[1];
  nlohmann::ordered_json* target = &state;
  // Deeper, under a member of no secret name, when one is there.
  if ((data[3] & 8) && !state.empty() && state.begin()->is_object()) {
    target = &*state.begin();
  }
  (*target)[member] = value;
  const std::string text = state.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Planted once: the fuzzer's own JSON may hold it elsewhere.
  if (text.find(secret) != text.rfind(secret)) return 0;
  std::string redacted;
  if (quorvane::ap::RedactCloudState(text, &redacted)) {
    Check(redacted.find(secret) == std::string::npos);
  }
  return 0;
}
