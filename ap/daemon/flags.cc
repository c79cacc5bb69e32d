#include "ap/daemon/flags.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ap/vix/strings.h"

namespace quorvane {
namespace ap {
namespace daemon {

namespace {

constexpr char kHelpRequested[] = "help requested";

// Nanoseconds per unit.
std::optional<double> UnitScale(const std::string& unit) {
  if (unit == "ns") return 1.0;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1e3;
  if (unit == "ms") return 1e6;
  if (unit == "s") return 1e9;
  if (unit == "m") return 60e9;
  if (unit == "h") return 3600e9;
  return std::nullopt;
}

// |value| nanoseconds below one unit of |scale| as "1.5" style text.
std::string Fraction(int64_t whole, int64_t rest, int64_t scale) {
  std::string text = std::to_string(whole);
  if (rest == 0) return text;
  std::string digits = std::to_string(scale + rest).substr(1);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string FormatDuration(vix::Duration duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u =
      ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fraction(u / 1000, u % 1000, 1000) + "us";
  if (u < 1000000000)
    return sign + Fraction(u / 1000000, u % 1000000, 1000000) + "ms";
  uint64_t hours = u / 3600000000000ull;
  u %= 3600000000000ull;
  uint64_t minutes = u / 60000000000ull;
  u %= 60000000000ull;
  std::string text = sign;
  if (hours) text += std::to_string(hours) + "h";
  if (hours || minutes) text += std::to_string(minutes) + "m";
  return text + Fraction(u / 1000000000, u % 1000000000, 1000000000) + "s";
}

std::optional<vix::Duration> ParseDuration(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  if (text.substr(i) == "0") return vix::Duration(0);
  if (i == text.size()) return std::nullopt;
  double total = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() &&
           (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'))
      ++i;
    std::string number = text.substr(start, i - start);
    if (number.empty() || number == "." ||
        number.find('.') != number.rfind('.'))
      return std::nullopt;
    size_t unit_start = i;
    while (i < text.size() && !isdigit(static_cast<unsigned char>(text[i])) &&
           text[i] != '.')
      ++i;
    std::optional<double> scale =
        UnitScale(text.substr(unit_start, i - unit_start));
    if (!scale) return std::nullopt;
    total += std::strtod(number.c_str(), nullptr) * *scale;
  }
  if (total > 9.2e18) return std::nullopt;
  auto ns = static_cast<int64_t>(std::llround(total));
  return vix::Duration(negative ? -ns : ns);
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::Add(const std::string& name, Type type, void* target,
                  const std::string& help) {
  Flag flag{type, target, help, ""};
  flag.default_text = ValueText(flag);
  flags_[name] = flag;
}

void FlagSet::Bool(const std::string& name, bool* target,
                   const std::string& help) {
  Add(name, Type::kBool, target, help);
}
void FlagSet::Int(const std::string& name, int64_t* target,
                  const std::string& help) {
  Add(name, Type::kInt, target, help);
}
void FlagSet::Uint(const std::string& name, uint64_t* target,
                   const std::string& help) {
  Add(name, Type::kUint, target, help);
}
void FlagSet::String(const std::string& name, std::string* target,
                     const std::string& help) {
  Add(name, Type::kString, target, help);
}
void FlagSet::Duration(const std::string& name, vix::Duration* target,
                       const std::string& help) {
  Add(name, Type::kDuration, target, help);
}

std::string FlagSet::ValueText(const Flag& flag) {
  switch (flag.type) {
    case Type::kBool:
      return *static_cast<bool*>(flag.target) ? "true" : "false";
    case Type::kInt:
      return std::to_string(*static_cast<int64_t*>(flag.target));
    case Type::kUint:
      return std::to_string(*static_cast<uint64_t*>(flag.target));
    case Type::kString:
      return *static_cast<std::string*>(flag.target);
    case Type::kDuration:
      return FormatDuration(*static_cast<vix::Duration*>(flag.target));
  }
  return "";
}

vix::Error FlagSet::Set(const std::string& name, Flag& flag,
                        const std::string& value) {
  auto invalid = [&] {
    return vix::Error("invalid value " + vix::Quote(value) + " for flag -" +
                      name + ": parse error");
  };
  switch (flag.type) {
    case Type::kBool: {
      static const char* const kTrue[] = {"1",    "t",    "T",
                                          "true", "TRUE", "True"};
      static const char* const kFalse[] = {"0",     "f",     "F",
                                           "false", "FALSE", "False"};
      for (const char* t : kTrue)
        if (value == t)
          return *static_cast<bool*>(flag.target) = true, vix::Error();
      for (const char* f : kFalse)
        if (value == f)
          return *static_cast<bool*>(flag.target) = false, vix::Error();
      return invalid();
    }
    case Type::kInt: {
      if (value.empty()) return invalid();
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(value.c_str(), &end, 0);
      if (*end || errno == ERANGE) return invalid();
      *static_cast<int64_t*>(flag.target) = v;
      return vix::Error();
    }
    case Type::kUint: {
      if (value.empty() || value[0] == '-' || value[0] == '+') return invalid();
      errno = 0;
      char* end = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &end, 0);
      if (*end || errno == ERANGE) return invalid();
      *static_cast<uint64_t*>(flag.target) = v;
      return vix::Error();
    }
    case Type::kString:
      *static_cast<std::string*>(flag.target) = value;
      return vix::Error();
    case Type::kDuration: {
      std::optional<vix::Duration> d = ParseDuration(value);
      if (!d) return invalid();
      *static_cast<vix::Duration*>(flag.target) = *d;
      return vix::Error();
    }
  }
  return invalid();
}

vix::Error FlagSet::Parse(int argc, const char* const* argv) {
  args_.clear();
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags.
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return vix::Error("bad flag syntax: " + arg);
    std::optional<std::string> value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return vix::Error(kHelpRequested);
      return vix::Error("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.type == Type::kBool) {
      if (vix::Error err = Set(name, flag, value.value_or("true"))) return err;
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return vix::Error("flag needs an argument: -" + name);
      value = argv[++i];
    }
    if (vix::Error err = Set(name, flag, *value)) return err;
  }
  for (; i < argc; ++i) args_.push_back(argv[i]);
  return vix::Error();
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    static const char* const kTypeNames[] = {"", " int", " uint", " string",
                                             " duration"};
    text += kTypeNames[static_cast<int>(flag.type)];
    text += "\n    \t" + flag.help;
    bool zero = flag.default_text.empty() || flag.default_text == "0" ||
                flag.default_text == "false" || flag.default_text == "0s";
    if (!zero) {
      text += " (default " +
              (flag.type == Type::kString ? vix::Quote(flag.default_text)
                                          : flag.default_text) +
              ")";
    }
    text += "\n";
  }
  return text;
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  vix::Error err = Parse(argc, argv);
  if (!err) return;
  if (err.message() != kHelpRequested) std::cerr << err.message() << "\n";
  std::cerr << Usage();
  std::cerr.flush();
  _exit(err.message() == kHelpRequested ? 0 : 2);
}

}  // namespace daemon
}  // namespace ap
}  // namespace quorvane
