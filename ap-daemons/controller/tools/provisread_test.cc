// The set-up network's name and passphrase: the encoding and the name's
// parts directly, and the provisread binary against the key-store fake on
// a private bus under a temporary filesystem root.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/common/keyholm.pb.h"
#include "ap-daemons/controller/tools/setup_settings.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_keyholm.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/temp_dir.h"
#include "testing/tool_run.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeKeyholm;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

TEST(EncodePskTest, KnownValues) {
  const struct {
    uint32_t value;
    const char* psk;
  } kCases[] = {
      {0, "222222222"},
      // 1 * 64 + check 1 = 65 = 5 + 3 * 20.
      {1, "752222222"},
      {0x3f, "k6d222222"},
      // The check value wraps: 0x40 is the group 1 at bits 6-11.
      {0x40, "n6d222222"},
      {0x12345678, "nc5q9b7k2"},
      {0xffffffff, "499p8qjjd"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.psk, EncodePsk(c.value)) << c.value;
  }
}

TEST(EncodePskTest, NineCharactersOfTheAlphabetForEveryValue) {
  EXPECT_EQ(20u, std::string(kSetupPskAlphabet).size());
  const std::string pattern = std::string("[") + kSetupPskAlphabet + "]{9}";
  // A stride through the whole 32-bit range, plus its top.
  for (uint64_t value = 0; value <= 0xffffffffu; value += 0x00fedcbbu) {
    EXPECT_THAT(EncodePsk(static_cast<uint32_t>(value)), MatchesRegex(pattern))
        << value;
  }
  EXPECT_THAT(EncodePsk(0xffffffffu), MatchesRegex(pattern));
  // Values one apart give passphrases that differ.
  EXPECT_NE(EncodePsk(0x80000000u), EncodePsk(0x80000001u));
}

class GenerateSsidTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  std::string Settings(const std::string& contents) {
    const std::string path = (dir_.GetPath() / "platform-settings.sh").string();
    EXPECT_TRUE(base::WriteFile(path, contents));
    return path;
  }

  base::ScopedTempDir dir_;
};

TEST_F(GenerateSsidTest, TailOfTheAddressAndTheModel) {
  const std::string quill = Settings("PLATFORM_SETUP_SSID_MODEL='Quill'\n");
  const struct {
    const char* mac;
    const char* settings;  // "quill", or a file's contents
    const char* ssid;      // Null: refused.
    const char* error;
  } kCases[] = {
      {"00:1a:11:22:ab:cd", "quill", "setupABCDQuill", ""},
      {"00-1A-11-22-AB-CD", "quill", "setupABCDQuill", ""},
      {"001a1122abcd", "quill", "setupABCDQuill", ""},
      {"01:00:00:00:0f:e0", "quill", "setup0FE0Quill", ""},
      {"02:1a:11:22:ab:cd", "quill", nullptr,
       "Failed to get partial MAC for 02:1a:11:22:ab:cd"},
      {"FE-00-00-00-00-01", "quill", nullptr,
       "Failed to get partial MAC for FE-00-00-00-00-01"},
      {"00:1a:11:22:ab:cd", "PLATFORM_SETUP_SSID_MODEL='Jo'\"'\"'s'\n",
       "setupABCDJo's", ""},
      {"00:1a:11:22:ab:cd", "PLATFORM_SETUP_SSID_MODEL=Quill\n", nullptr,
       "Failed to get model identifier"},
      {"00:1a:11:22:ab:cd", "PLATFORM_SETUP_SSID_MODEL='\n", nullptr,
       "Failed to get model identifier"},
      {"00:1a:11:22:ab:cd", "", nullptr, "Failed to get model identifier"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mac) + " " + c.settings);
    const std::string path =
        std::string(c.settings) == "quill" ? quill : Settings(c.settings);
    logging::ScopedLogCapture log;
    std::string ssid = "untouched";
    EXPECT_EQ(c.ssid != nullptr, GenerateSsid(c.mac, path, &ssid));
    EXPECT_EQ(c.ssid ? c.ssid : "untouched", ssid);
    if (*c.error) {
      EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR, c.error));
    }
  }
  logging::ScopedLogCapture log;
  std::string ssid;
  EXPECT_FALSE(GenerateSsid("02:1a:11:22:ab:cd", quill, &ssid));
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "MAC address is locally administered: "
                           "02:1a:11:22:ab:cd"));
}

TEST_F(GenerateSsidTest, TextThatIsNoAddressIsRefused) {
  const std::string path = Settings("PLATFORM_SETUP_SSID_MODEL='Quill'\n");
  for (const char* mac : {"00:1a:11:22:ab", "00:1a:11:22:ab:cd:ef",
                          "00:1a:11:22:ab:cg", "not a mac"}) {
    logging::ScopedLogCapture log;
    std::string ssid;
    EXPECT_FALSE(GenerateSsid(mac, path, &ssid)) << mac;
    EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR,
                             std::string("Invalid MAC address: ") + mac));
  }
}

using ToolResult = aptest::ToolRun;

// The real tool on the test's private bus, under the temp root.
class ProvisreadTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->WriteFile("/sys/class/net/wlan-2400mhz/address",
                                 "00:1A:11:22:ab:cd\n"));
    ASSERT_TRUE(root_->WriteFile("/usr/share/ap/platform-settings.sh",
                                 "PLATFORM_HAS_AUXILIARY_RADIO=1\n"
                                 "PLATFORM_SETUP_SSID_MODEL='Quill'\n"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeKeyholm::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
  }

  void TearDown() override {
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  ToolResult Run(const std::vector<std::string>& args,
                 const char* bus_address = nullptr) {
    std::vector<std::string> argv = {AP_PROVISREAD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    aptest::ToolOptions options;
    options.bus_address = bus_address;
    return aptest::RunTool(argv, root_->path(), options);
  }

  void SetKey(const std::string& key) {
    ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "endorsement_public_key",
                                 base::HexEncode(key)));
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
};

TEST_F(ProvisreadTest, PrintsTheSsidAloneWithoutALineEnd) {
  const struct {
    std::vector<std::string> args;
    const char* ssid;
  } kCases[] = {
      {{"--ssid"}, "setupABCDQuill"},
      {{"-ssid", "--mac=00-1A-11-22-98-7F"}, "setup987FQuill"},
      {{"--ssid", "--mac", "0123456789ab"}, "setup89ABQuill"},
      {{"--ssid", "--nopsk"}, "setupABCDQuill"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    ToolResult result = Run(c.args);
    EXPECT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(c.ssid, result.out);
  }
  // The name needs no key store.
  EXPECT_TRUE(fakes_->GetRecord(FakeKeyholm::kName).empty());
}

TEST_F(ProvisreadTest, PrintsThePassphraseOfTheEndorsementKey) {
  const struct {
    const char* name;
    std::string key;
    const char* psk;  // From the first four bytes of the key's SHA-256.
  } kCases[] = {
      {"short key", "key", "3hb3pf7n3"},  // 2c70e12b
      {"empty key", "", "cjn2722fc"},     // e3b0c442
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetKey(c.key);
    ToolResult result = Run({"--psk"});
    EXPECT_TRUE(result.succeeded()) << result.err;
    EXPECT_EQ(c.psk, result.out);
    // The passphrase is never logged.
    EXPECT_THAT(result.err, Not(HasSubstr(c.psk)));
  }
  // The address plays no part: an empty one is fine.
  ToolResult result = Run({"--psk", "--mac="});
  EXPECT_TRUE(result.succeeded()) << result.err;
  EXPECT_EQ("cjn2722fc", result.out);
  EXPECT_EQ(3u, fakes_->GetRecord(FakeKeyholm::kName).size());
}

// Refusals exit 1 and usage errors 2, with the reason on standard error
// and never a crash.
TEST_F(ProvisreadTest, FailuresPrintNothingAndSayWhy) {
  keyholm::BaseReply without_key;
  without_key
      .MutableExtension(
          keyholm::GetEndorsementInfoReply::get_endorsement_info_reply)
      ->set_additional_data("data");
  keyholm::BaseReply failed;
  failed.set_error(keyholm::KEYHOLM_ERROR_TPM_UNAVAILABLE);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string reply_hex;  // What the key store answers, when set.
    int status;
    std::vector<std::string> messages;
  } kCases[] = {
      {"neither flag",
       {},
       "",
       2,
       {"Exactly one of --psk and --ssid must be specified",
        "Usage: provisread --ssid"}},
      {"both flags",
       {"--ssid", "--psk"},
       "",
       2,
       {"Exactly one of --psk and --ssid must be specified"}},
      {"unknown flag", {"--sid"}, "", 2, {"unknown flag --sid"}},
      {"empty address", {"--ssid", "--mac="}, "", 1, {"--mac cannot be empty"}},
      {"not an address",
       {"--ssid", "--mac=00:1a:11:22:ab"},
       "",
       1,
       {"Invalid MAC address: 00:1a:11:22:ab"}},
      {"locally administered",
       {"--ssid", "--mac=06:1a:11:22:ab:cd"},
       "",
       1,
       {"MAC address is locally administered: 06:1a:11:22:ab:cd",
        "Failed to get partial MAC for 06:1a:11:22:ab:cd", "GenerateSsid"}},
      {"key store error",
       {"--psk"},
       base::HexEncode(failed.SerializeAsString()),
       1,
       {"Keyholm responded with error: 12",
        "Could not retrieve TPM endorsement info", "GeneratePsk"}},
      {"reply without key",
       {"--psk"},
       base::HexEncode(without_key.SerializeAsString()),
       1,
       {"TPM response missing endorsement public key", "GeneratePsk"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.reply_hex.empty()) {
      ASSERT_TRUE(fakes_->SetValue(FakeKeyholm::kName, "reply", c.reply_hex));
    }
    ToolResult result = Run(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ("", result.out);
    for (const std::string& message : c.messages) {
      EXPECT_THAT(result.err, HasSubstr(message));
    }
    EXPECT_THAT(result.err, Not(HasSubstr("FATAL")));
    // The wait for the key store is the log's business, not the user's.
    EXPECT_THAT(result.err, Not(HasSubstr("INFO")));
  }
}

TEST_F(ProvisreadTest, FailsWithoutItsOwnAddressOrModelOrBus) {
  // No model identifier.
  ASSERT_TRUE(root_->WriteFile("/usr/share/ap/platform-settings.sh",
                               "PLATFORM_SETUP_SSID_MODEL=Quill\n"));
  ToolResult result = Run({"--ssid"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ("", result.out);
  EXPECT_THAT(result.err, HasSubstr("Failed to get model identifier"));
  ASSERT_TRUE(root_->WriteFile("/usr/share/ap/platform-settings.sh",
                               "PLATFORM_SETUP_SSID_MODEL='Quill'\n"));

  // The name needs no bus; the passphrase does.
  result = Run({"--ssid"}, "unix:path=/nonexistent/bus");
  EXPECT_TRUE(result.succeeded()) << result.err;
  EXPECT_EQ("setupABCDQuill", result.out);
  result = Run({"--psk"}, "unix:path=/nonexistent/bus");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_THAT(result.err, HasSubstr("Could not connect to system D-Bus"));

  // The default address is read whatever the flags say.
  ASSERT_TRUE(base::DeleteFile(
      base::FilePath(root_->Resolve("/sys/class/net/wlan-2400mhz/address"))));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--psk"},
        std::vector<std::string>{"--ssid", "--mac=00:1a:11:22:ab:cd"}}) {
    result = Run(args);
    EXPECT_EQ(result.exit_status, 1) << args[0];
    EXPECT_EQ("", result.out);
    EXPECT_THAT(result.err, HasSubstr("Unable to read interface mac address"));
    EXPECT_THAT(result.err,
                HasSubstr("Unable to retrieve MAC address for interface: "
                          "wlan-2400mhz"));
    EXPECT_THAT(result.err, HasSubstr("GetDefaultMacAddress"));
    EXPECT_THAT(result.err, Not(HasSubstr("FATAL")));
  }
  EXPECT_TRUE(fakes_->GetRecord(FakeKeyholm::kName).empty());
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
