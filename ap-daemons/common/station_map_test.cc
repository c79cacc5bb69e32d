#include "ap-daemons/common/station_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace {

// Identifiers computed outside this code base:
//   printf '<salt bytes>0a1b2c3d4e5f' | openssl dgst -sha256
const char kSalt[] =
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";
const char kOtherSalt[] =
    "\xff\xee\xdd\xcc\xbb\xaa\x99\x88\x77\x66\x55\x44\x33\x22\x11\x00";
const char kId0a1b[] =
    "A6507B0B449D516C10B48D18A219816442965F320EB3E6D4BD48EFFB2F6DEF8E";
const char kIdF0e1[] =
    "BBB63DA5A146FC8B328D3B81395CE731DC347C91EFEB8D0AF34CA6C8771C4759";
// With the salt "SALT" (the salt file is taken whole, whatever its length).
const char kId0a1bShortSalt[] =
    "EDB8D3FCF57500356FD6B5654D425117A28A2C2264F9EFD104D58414F5857A8A";
const char kId0a1bOtherSalt[] =
    "8CAF2F2B803B3C7BED0510EC40F8586611DB2475DBF66F9AF64B13140A63FB3A";

const MacAddress kMac0a1b("0a:1b:2c:3d:4e:5f");
const MacAddress kMacF0e1("f0:e1:d2:c3:b4:a5");

Station MakeStation(const std::string& mac, const std::string& hostname) {
  Station station;
  station.set_mac_address(mac);
  station.set_dhcp_hostname(hostname);
  return station;
}

class StationMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    dir_ = temp_dir_.GetPath().string();
  }

  void WriteSalt(const std::string& salt) {
    ASSERT_TRUE(base::WriteFileAtomically(
        temp_dir_.GetPath() / StationMap::kSaltFileName, salt));
  }
  void WriteStations(const std::vector<Station>& stations) {
    StationList list;
    for (const Station& station : stations) *list.add_station() = station;
    ASSERT_TRUE(base::WriteFileAtomically(
        temp_dir_.GetPath() / StationMap::kStationMapFileName,
        list.SerializeAsString()));
  }
  void WriteStationFile(const std::string& contents) {
    ASSERT_TRUE(base::WriteFile(
        temp_dir_.GetPath() / StationMap::kStationMapFileName, contents));
  }

  // (mac_address, dhcp_hostname) of every cached record, in order.
  static std::vector<std::pair<std::string, std::string>> Cached(
      const StationMap& map) {
    std::vector<std::pair<std::string, std::string>> records;
    map.ForEachStation([&](const Station& station) {
      records.emplace_back(station.mac_address(), station.dhcp_hostname());
    });
    return records;
  }

  base::MessageLoop loop_;
  base::ScopedTempDir temp_dir_;
  std::string dir_;
};

TEST_F(StationMapTest, StationIdsMatchIndependentDigests) {
  WriteSalt(std::string(kSalt, 16));
  StationMap map(dir_);
  std::string id;
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1b, id);
  ASSERT_TRUE(map.GetStationId(kMacF0e1, &id));
  EXPECT_EQ(kIdF0e1, id);
  // The station need not be known to the map.
  EXPECT_TRUE(Cached(map).empty());

  std::string salt;
  ASSERT_TRUE(map.GetSalt(&salt));
  EXPECT_EQ(std::string(kSalt, 16), salt);
}

TEST_F(StationMapTest, ShortSaltIsTakenWhole) {
  WriteSalt("SALT");
  StationMap map(dir_);
  std::string id;
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1bShortSalt, id);
}

TEST_F(StationMapTest, NoSaltMeansNoIdentifiers) {
  StationMap map(dir_);
  logging::ScopedLogCapture log;
  std::string id = "untouched";
  EXPECT_FALSE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ("untouched", id);
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_WARNING, "Unable to load encryption salt"));
  std::string salt;
  EXPECT_FALSE(map.GetSalt(&salt));

  // An empty file is no salt either.
  WriteSalt("");
  EXPECT_FALSE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ("untouched", id);

  // A salt that failed to load is retried on the next call.
  WriteSalt(std::string(kSalt, 16));
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1b, id);
}

TEST_F(StationMapTest, ReloadNormalizesAndKeepsTheLaterDuplicate) {
  WriteStations({MakeStation("F0-E1-D2-C3-B4-A5", "tv"),
                 MakeStation("0A:1B:2C:3D:4E:5F", "old"),
                 MakeStation("not a mac", "broken"),
                 MakeStation("0a1b2c3d4e5f", "new")});
  StationMap map(dir_);
  map.Reload();
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"0a1b2c3d4e5f", "new"}, {"f0e1d2c3b4a5", "tv"}}),
            Cached(map));
}

TEST_F(StationMapTest, MissingOrCorruptStationFileKeepsTheCache) {
  StationMap map(dir_);
  {
    logging::ScopedLogCapture log;
    map.Reload();
    EXPECT_TRUE(log.Contains(logging::LOGGING_INFO,
                             "No previous station information to load"));
  }
  EXPECT_TRUE(Cached(map).empty());

  WriteStations({MakeStation("0a1b2c3d4e5f", "laptop")});
  map.Reload();
  const auto cached = Cached(map);
  ASSERT_EQ(1u, cached.size());

  // A file caught half written, and plain garbage.
  StationList list;
  *list.add_station() = MakeStation("f0e1d2c3b4a5", "tv");
  const std::string serialized = list.SerializeAsString();
  for (const std::string& contents :
       {serialized.substr(0, serialized.size() - 3), std::string("\xff\xff")}) {
    WriteStationFile(contents);
    logging::ScopedLogCapture log;
    map.Reload();
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Unable to parse serialized station map"));
    EXPECT_EQ(cached, Cached(map));
  }

  ASSERT_TRUE(
      base::DeleteFile(temp_dir_.GetPath() / StationMap::kStationMapFileName));
  map.Reload();
  EXPECT_EQ(cached, Cached(map));
}

TEST_F(StationMapTest, ReverseLookupReloadsOnAMiss) {
  WriteSalt(std::string(kSalt, 16));
  WriteStations({MakeStation("0a1b2c3d4e5f", "laptop")});
  StationMap map(dir_);

  // The empty cache is filled by the first miss.
  MacAddress mac;
  {
    logging::ScopedLogCapture log;
    ASSERT_TRUE(map.GetMacAddress(kId0a1b, &mac));
    EXPECT_TRUE(
        log.Contains(logging::LOGGING_INFO,
                     std::string("Cache miss on station lookup: ") + kId0a1b));
  }
  EXPECT_EQ(kMac0a1b, mac);

  // A station the monitor added since then.
  WriteStations({MakeStation("0a1b2c3d4e5f", "laptop"),
                 MakeStation("f0e1d2c3b4a5", "tv")});
  ASSERT_TRUE(map.GetMacAddress(kIdF0e1, &mac));
  EXPECT_EQ(kMacF0e1, mac);

  // Cached now: no reload, even with the file gone.
  ASSERT_TRUE(
      base::DeleteFile(temp_dir_.GetPath() / StationMap::kStationMapFileName));
  {
    logging::ScopedLogCapture log;
    ASSERT_TRUE(map.GetMacAddress(kIdF0e1, &mac));
    EXPECT_FALSE(log.Contains("Cache miss"));
  }

  // Unknown and lower-case identifiers match nothing.
  for (const std::string& id :
       {std::string(64, 'A'), base::ToLowerASCII(std::string(kId0a1b))}) {
    logging::ScopedLogCapture log;
    MacAddress untouched = kMacF0e1;
    EXPECT_FALSE(map.GetMacAddress(id, &untouched));
    EXPECT_EQ(kMacF0e1, untouched);
    EXPECT_TRUE(log.Contains("Cache miss on station lookup: " + id));
    EXPECT_TRUE(log.Contains("Unable to find station: " + id));
  }
}

TEST_F(StationMapTest, ReverseLookupWithoutSaltFails) {
  WriteStations({MakeStation("0a1b2c3d4e5f", "laptop"),
                 MakeStation("f0e1d2c3b4a5", "tv")});
  StationMap map(dir_);
  map.Reload();
  logging::ScopedLogCapture log;
  MacAddress mac;
  EXPECT_FALSE(map.GetMacAddress(kId0a1b, &mac));
  int salt_warnings = 0;
  for (const auto& record : log.records())
    if (record.message.find("Unable to load encryption salt") !=
        std::string::npos)
      ++salt_warnings;
  // Two stations, two passes.
  EXPECT_EQ(4, salt_warnings);
  EXPECT_TRUE(log.Contains("Unable to find station: "));
}

// The monitor replaces the salt (atomically) when the node joins a mesh; a
// running reader must use each new salt without a restart.
TEST_F(StationMapTest, FollowsSaltReplacements) {
  WriteSalt(std::string(kSalt, 16));
  StationMap map(dir_);
  std::string id;
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1b, id);

  WriteSalt(std::string(kOtherSalt, 16));
  loop_.RunUntilIdle();
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1bOtherSalt, id);

  WriteSalt(std::string(kSalt, 16));
  loop_.RunUntilIdle();
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1b, id);

  // Rewritten in place.
  ASSERT_TRUE(
      base::WriteFile(temp_dir_.GetPath() / StationMap::kSaltFileName, "SALT"));
  loop_.RunUntilIdle();
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1bShortSalt, id);

  // Removed: no identifiers until a salt is back.
  ASSERT_TRUE(
      base::DeleteFile(temp_dir_.GetPath() / StationMap::kSaltFileName));
  loop_.RunUntilIdle();
  EXPECT_FALSE(map.GetStationId(kMac0a1b, &id));
}

// The monitor's writable map: its cache is the authority, so a miss does not
// reload, and it does not watch the salt file.
class WritableStationMap : public StationMap {
 public:
  using StationMap::StationMap;
  bool IsMutable() const override { return true; }
  bool watching() const { return salt_monitor_ != nullptr; }
};

TEST_F(StationMapTest, MutableMapNeitherReloadsNorWatches) {
  WriteSalt(std::string(kSalt, 16));
  WriteStations({MakeStation("0a1b2c3d4e5f", "laptop")});
  WritableStationMap map(dir_);
  ASSERT_TRUE(map.LoadEncryptionSalt());
  EXPECT_FALSE(map.watching());

  logging::ScopedLogCapture log;
  MacAddress mac;
  EXPECT_FALSE(map.GetMacAddress(kId0a1b, &mac));
  EXPECT_FALSE(log.Contains("Cache miss"));
  EXPECT_TRUE(log.Contains("Unable to find station: "));

  map.Reload();
  EXPECT_TRUE(map.GetMacAddress(kId0a1b, &mac));
  EXPECT_EQ(kMac0a1b, mac);
}

TEST_F(StationMapTest, DefaultFilesUnderTheFilesystemRoot) {
  setenv(base::kFilesystemRootVariable, dir_.c_str(), 1);
  const base::FilePath monitor_dir =
      base::RootedPath(StationMap::kMonitorDirectory);
  ASSERT_TRUE(base::CreateDirectory(monitor_dir));
  ASSERT_TRUE(base::WriteFile(monitor_dir / StationMap::kSaltFileName,
                              std::string(kSalt, 16)));
  StationMap map;
  unsetenv(base::kFilesystemRootVariable);
  std::string id;
  ASSERT_TRUE(map.GetStationId(kMac0a1b, &id));
  EXPECT_EQ(kId0a1b, id);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
