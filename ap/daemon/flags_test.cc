#include "ap/daemon/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace ap {
namespace daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Values {
  bool root = false;
  int64_t port = 53;
  uint64_t size = 1048576;
  std::string input;
  vix::Duration timeout = seconds(1);
};

// The flags of a daemon of this family, bound to |v|.
void Register(FlagSet* flags, Values* v) {
  flags->Bool("root", &v->root, "Run as the root node");
  flags->Int("port", &v->port, "UDP port to listen on");
  flags->Uint("size", &v->size, "The size of the ring buffer");
  flags->String("input", &v->input, "The pipe to read from");
  flags->Duration("timeout", &v->timeout, "Upstream query timeout");
}

vix::Error ParseArgs(std::vector<const char*> args, Values* v,
                     std::vector<std::string>* rest = nullptr) {
  FlagSet flags("nameward");
  Register(&flags, v);
  args.insert(args.begin(), "nameward");
  vix::Error err = flags.Parse(static_cast<int>(args.size()), args.data());
  if (rest) *rest = flags.args();
  return err;
}

TEST(FlagsTest, OneOrTwoDashesWithTheValueJoinedOrNext) {
  Values v;
  std::vector<std::string> rest;
  ASSERT_FALSE(ParseArgs({"-root", "--port=5353", "-size", "4096", "--input",
                          "/tmp/in", "-timeout=500ms", "extra", "-port=1"},
                         &v, &rest));
  EXPECT_TRUE(v.root);
  EXPECT_EQ(v.port, 5353);
  EXPECT_EQ(v.size, 4096u);
  EXPECT_EQ(v.input, "/tmp/in");
  EXPECT_EQ(v.timeout, milliseconds(500));
  // Parsing stops at the first argument that is not a flag.
  EXPECT_EQ(rest, (std::vector<std::string>{"extra", "-port=1"}));

  Values w;
  ASSERT_FALSE(ParseArgs({"--root=false", "--", "-port=9"}, &w, &rest));
  EXPECT_FALSE(w.root);
  EXPECT_EQ(w.port, 53);
  EXPECT_EQ(rest, std::vector<std::string>{"-port=9"});
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-size=-1"}, "invalid value \"-1\" for flag -size: parse error"},
      {{"-timeout", "5"}, "invalid value \"5\" for flag -timeout: parse error"},
      {{"-root=maybe"}, "invalid value \"maybe\" for flag -root: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-help"}, "help requested"},
  };
  for (const Case& c : cases) {
    Values v;
    EXPECT_EQ(ParseArgs(c.args, &v).message(), c.error) << c.args[0];
  }
}

TEST(FlagsTest, Durations) {
  struct Case {
    std::string text;
    std::optional<vix::Duration> value;
  } cases[] = {
      {"500ms", milliseconds(500)}, {"2s", seconds(2)},
      {"1m30s", seconds(90)},       {"1.5h", seconds(5400)},
      {"-2s", seconds(-2)},         {"10us", std::chrono::microseconds(10)},
      {"0", vix::Duration(0)},      {"", std::nullopt},
      {"5", std::nullopt},          {"1x", std::nullopt},
      {"s", std::nullopt},          {"1..2s", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseDuration(c.text), c.value) << c.text;

  struct Format {
    vix::Duration value;
    std::string text;
  } formats[] = {
      {vix::Duration(0), "0s"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(20), "20s"},
      {seconds(60), "1m0s"},
      {seconds(3723), "1h2m3s"},
      {std::chrono::microseconds(1), "1us"},
  };
  for (const Format& f : formats) EXPECT_EQ(FormatDuration(f.value), f.text);
}

TEST(FlagsTest, UsageListsEveryFlagWithItsDefault) {
  Values v;
  v.input = "in";
  FlagSet flags("nameward");
  Register(&flags, &v);
  EXPECT_EQ(
      flags.Usage(),
      "Usage of nameward:\n"
      "  -input string\n    \tThe pipe to read from (default \"in\")\n"
      "  -port int\n    \tUDP port to listen on (default 53)\n"
      "  -root\n    \tRun as the root node\n"
      "  -size uint\n    \tThe size of the ring buffer (default 1048576)\n"
      "  -timeout duration\n    \tUpstream query timeout (default 1s)\n");
}

}  // namespace
}  // namespace daemon
}  // namespace ap
}  // namespace quorvane
