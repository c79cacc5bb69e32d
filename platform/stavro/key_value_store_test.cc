#include "platform/stavro/key_value_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"

namespace stavro {
namespace {

class KeyValueStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = base::GetTempDir().string() + "/apkvstoreXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    dir_ = dir;
    path_ = dir_ + "/store";
  }
  void TearDown() override {
    std::string command = "rm -rf " + dir_;
    ASSERT_EQ(0, system(command.c_str()));
  }
  void WriteFile(const std::string& data) {
    std::ofstream(path_, std::ios::binary) << data;
  }
  std::string ReadFile() {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream data;
    data << file.rdbuf();
    return data.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeyValueStoreTest, RoundTripsVerbatimAndEnumeratesKeys) {
  KeyValueStore store;
  store.SetString("SETTING_B", "'quoted '\"'\"' text'");
  store.SetString("SETTING_A", "1");
  store.SetString("empty", "");
  store.SetString("spaces", "  padded = with equals  ");
  ASSERT_TRUE(store.Save(path_));
  EXPECT_EQ(
      "SETTING_A=1\n"
      "SETTING_B='quoted '\"'\"' text'\n"
      "empty=\n"
      "spaces=  padded = with equals  \n",
      ReadFile());

  KeyValueStore loaded;
  ASSERT_TRUE(loaded.Load(path_));
  EXPECT_EQ(store, loaded);
  EXPECT_EQ(
      (std::vector<std::string>{"SETTING_A", "SETTING_B", "empty", "spaces"}),
      loaded.GetKeys());
  std::string value;
  ASSERT_TRUE(loaded.GetString("spaces", &value));
  EXPECT_EQ("  padded = with equals  ", value);
  EXPECT_FALSE(loaded.GetString("missing", &value));
}

TEST_F(KeyValueStoreTest, LoadsShellStyleFile) {
  WriteFile(
      "# platform facts\n"
      "\n"
      "PLATFORM_HAS_AUXILIARY_RADIO=1\n"
      "PLATFORM_SETUP_SSID_MODEL='Model'\n"
      "  KEY_WITH_SPACE =x\n");
  KeyValueStore store;
  store.SetString("kept", "yes");
  ASSERT_TRUE(store.Load(path_));
  std::string value;
  ASSERT_TRUE(store.GetString("PLATFORM_SETUP_SSID_MODEL", &value));
  EXPECT_EQ("'Model'", value);
  ASSERT_TRUE(store.GetString("KEY_WITH_SPACE", &value));
  EXPECT_EQ("x", value);
  EXPECT_TRUE(store.HasKey("kept"));
  EXPECT_EQ(4u, store.GetKeys().size());
}

TEST_F(KeyValueStoreTest, BadInputLeavesStoreAndFileAlone) {
  KeyValueStore store;
  store.SetString("a", "1");
  // A missing file fails without touching the store.
  EXPECT_FALSE(store.Load(dir_ + "/missing"));
  EXPECT_EQ(std::vector<std::string>{"a"}, store.GetKeys());

  // Entries that can't be read back as written are refused rather than
  // splitting into other keys; the previous file stays as it was.
  ASSERT_TRUE(store.Save(path_));
  const std::string saved = ReadFile();
  for (const auto& entry : std::vector<std::pair<std::string, std::string>>{
           {"tag", "line\nINJECTED=1"},
           {"a=b", "x"},
           {"", "x"},
           {"#comment", "x"},
           {" padded", "x"}}) {
    KeyValueStore bad = store;
    bad.SetString(entry.first, entry.second);
    EXPECT_FALSE(bad.Save(path_)) << entry.first;
    EXPECT_EQ(saved, ReadFile());
  }
  // No temporary file is left behind.
  EXPECT_EQ(0, system(("test $(ls " + dir_ + " | wc -l) -eq 1").c_str()));
}

// A damaged line costs only itself: the flags file, say, would otherwise
// lose every flag for good at its next write.
TEST_F(KeyValueStoreTest, MalformedLinesAreSkippedWithAWarning) {
  KeyValueStore store;
  store.SetString("a", "1");
  WriteFile("b=2\nnot an entry\n = no key\n\xff\xfe\nc=3=4\n");
  logging::ScopedLogCapture log;
  EXPECT_TRUE(store.Load(path_));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), store.GetKeys());
  std::string value;
  EXPECT_TRUE(store.GetString("c", &value));
  EXPECT_EQ("3=4", value);
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Skipping malformed key-value line 2"));
  EXPECT_TRUE(log.Contains("Skipping malformed key-value line 4"));
  EXPECT_FALSE(log.Contains("not an entry"));
}

// A file edited by hand need not be in key order nor end in a line feed; a
// key given twice takes its last value.
TEST_F(KeyValueStoreTest, LinesInAnyOrderLastOneWins) {
  WriteFile("b=2\na=1\nc=x\r\nb=3\n\nlast=no line feed");
  KeyValueStore store;
  ASSERT_TRUE(store.Load(path_));
  EXPECT_EQ(
      (std::map<std::string, std::string>{
          {"a", "1"}, {"b", "3"}, {"c", "x\r"}, {"last", "no line feed"}}),
      store.GetEntries());
}

// The store holds passphrases: a save replaces the file (never rewrites it
// in place, where a crash would leave it cut short) and only the owner may
// read the new one, whatever the old one allowed.
TEST_F(KeyValueStoreTest, SaveReplacesTheFileReadableByItsOwnerOnly) {
  WriteFile("PSK=old\n");
  ASSERT_EQ(0, chmod(path_.c_str(), 0644));
  struct stat before;
  ASSERT_EQ(0, stat(path_.c_str(), &before));

  KeyValueStore store;
  store.SetString("PSK", "new");
  ASSERT_TRUE(store.Save(path_));
  struct stat after;
  ASSERT_EQ(0, stat(path_.c_str(), &after));
  EXPECT_EQ(0600u, after.st_mode & 07777);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ("PSK=new\n", ReadFile());
}

TEST_F(KeyValueStoreTest, SaveFailsInMissingDirectory) {
  KeyValueStore store;
  store.SetString("a", "1");
  EXPECT_FALSE(store.Save(dir_ + "/no/such/dir/file"));
}

TEST_F(KeyValueStoreTest, BooleansAndDelete) {
  KeyValueStore store;
  store.SetBoolean("on", true);
  store.SetString("odd", "1");
  bool value = false;
  ASSERT_TRUE(store.GetBoolean("on", &value));
  EXPECT_TRUE(value);
  EXPECT_FALSE(store.GetBoolean("odd", &value));
  EXPECT_TRUE(store.Delete("on"));
  EXPECT_FALSE(store.Delete("on"));
  EXPECT_EQ(std::vector<std::string>{"odd"}, store.GetKeys());
}

}  // namespace
}  // namespace stavro
