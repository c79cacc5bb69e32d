// The monitor's station map on virtual time, with a temporary directory for
// its files, a recording Monitor and a scripted ARP table.

#include "ap-daemons/monitor/mutable_station_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap-daemons/monitor/fake_network_interfaces.h"
#include "ap-daemons/monitor/test_monitor.h"
#include "ap/common/encoding.h"
#include "ap/common/network_interfaces.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/kestro/ip_address.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Entries = std::vector<stavro::VariantDictionary>;

constexpr int64_t kDay = 24 * 3600;

class CountingDiskSynchronizer : public DiskSynchronizer {
 public:
  explicit CountingDiskSynchronizer(int* count) : count_(count) {}
  void Sync() override { ++*count_; }

 private:
  int* count_;
};

std::string ReadFile(const std::string& path) {
  std::string contents;
  base::ReadFileToString(base::FilePath(path), &contents);
  return contents;
}

StationList ReadStationList(const std::string& path) {
  StationList list;
  EXPECT_TRUE(list.ParseFromString(ReadFile(path))) << path;
  return list;
}

std::string Mac(int n) { return base::StringPrintf("02000000%04x", n); }

class MutableStationMapTest : public ::testing::Test {
 protected:
  MutableStationMapTest() : dir_("smap") {
    interfaces_ = std::make_shared<FakeNetworkInterfaces>();
  }

  std::unique_ptr<MutableStationMap> MakeMap() {
    return std::make_unique<MutableStationMap>(
        &monitor_, dir_.path(),
        std::make_unique<TimeProvider>(loop_.test_clock()),
        std::make_unique<CountingDiskSynchronizer>(&disk_syncs_), interfaces_);
  }
  void InitMap() {
    map_ = MakeMap();
    map_->Init();
  }

  std::string SaltPath() const { return dir_.path() + "/station_id_salt"; }
  std::string MapPath() const { return dir_.path() + "/station_map"; }
  int64_t Now() { return loop_.Now().ToTimeT(); }

  // The _apState._stations of the last update.
  Entries LastPublished() {
    EXPECT_FALSE(monitor_.zeq_updates().empty());
    if (monitor_.zeq_updates().empty()) return {};
    const auto& update = monitor_.zeq_updates().back();
    EXPECT_EQ(update.size(), 1u);
    return update.at("_apState._stations").Get<Entries>();
  }
  static std::vector<std::string> Ids(const Entries& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
      ids.push_back(entry.at("_id").Get<std::string>());
    }
    return ids;
  }
  std::string IdOf(const std::string& mac) {
    std::string id;
    EXPECT_TRUE(map_->GetStationId(MacAddress(mac), &id));
    return id;
  }

  base::TestMessageLoop loop_;
  aptest::ScopedTempDir dir_;
  TestMonitor monitor_;
  int disk_syncs_ = 0;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  std::unique_ptr<MutableStationMap> map_;
};

TEST_F(MutableStationMapTest, MakesASaltOnceAndKeepsItFromOthers) {
  {
    logging::ScopedLogCapture log;
    InitMap();
    EXPECT_TRUE(
        log.Contains(logging::LOGGING_INFO, "Generating new station id salt"));
  }
  const std::string salt = ReadFile(SaltPath());
  ASSERT_EQ(salt.size(), 16u);
  struct stat st;
  ASSERT_EQ(stat(SaltPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(disk_syncs_, 1);
  // The identifier is the digest of the salt and the 12-digit address.
  EXPECT_EQ(IdOf("0a:1b:2c:3d:4e:5f"), Sha256HexString(salt + "0a1b2c3d4e5f"));

  logging::ScopedLogCapture log;
  InitMap();
  EXPECT_FALSE(log.Contains("Generating new station id salt"));
  EXPECT_EQ(ReadFile(SaltPath()), salt);
}

TEST_F(MutableStationMapTest, ReplacesAStoredSaltThatIsNotSixteenBytes) {
  for (size_t length : {0, 1, 15, 17, 32}) {
    SCOPED_TRACE(length);
    const std::string old_salt(length, 'x');
    ASSERT_TRUE(base::WriteFile(base::FilePath(SaltPath()), old_salt));
    InitMap();
    const std::string salt = ReadFile(SaltPath());
    EXPECT_EQ(salt.size(), 16u);
    // Not the old salt grown or cut: a random salt starts with eight given
    // bytes once in 2^64 (a shorter prefix would repeat by chance).
    if (length >= 8) {
      EXPECT_NE(salt.substr(0, 8), old_salt.substr(0, 8));
    }
  }
}

TEST_F(MutableStationMapTest, DamagedMapFilesLeaveAWorkingMap) {
  StationList good;
  good.add_station()->set_mac_address("AA:BB:CC:DD:EE:01");
  good.add_station()->set_mac_address("not a mac");
  good.add_station()->set_mac_address("aabbccddee02");
  good.add_station()->set_mac_address("aabbccddee0");
  const std::string serialized = good.SerializeAsString();

  const struct {
    const char* name;
    std::string contents;
    std::vector<std::string> kept;
    const char* warning;
  } kCases[] = {
      {"records with bad addresses are skipped",
       serialized,
       {"aabbccddee01", "aabbccddee02"},
       "Skipping station record with invalid MAC address"},
      {"a truncated file",
       serialized.substr(0, serialized.size() - 5),
       {},
       "Unable to parse serialized station map"},
      {"garbage",
       std::string("\xff\xff\xff\xff\x0f", 5),
       {},
       "Unable to parse serialized station map"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    ASSERT_TRUE(base::WriteFile(base::FilePath(MapPath()), test.contents));
    logging::ScopedLogCapture log;
    InitMap();
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, test.warning));
    std::vector<std::string> kept;
    map_->ForEachStation(
        [&](const Station& station) { kept.push_back(station.mac_address()); });
    EXPECT_EQ(kept, test.kept);
    // And it goes on working.
    map_->FindOrAddStation(MacAddress("020000000001"));
    map_->SetCloudStateEnabled(true);
    map_->Sync();
    EXPECT_EQ(ReadStationList(MapPath()).station_size(),
              static_cast<int>(test.kept.size()) + 1);
    EXPECT_EQ(LastPublished().size(), test.kept.size() + 1);
  }
}

TEST_F(MutableStationMapTest, ChangesWithinFiveSecondsMakeOneSync) {
  InitMap();
  map_->SetCloudStateEnabled(true);
  const int syncs_at_start = disk_syncs_;
  for (int i = 0; i < 10; ++i) {
    Station* station = map_->FindOrAddStation(MacAddress(Mac(i)));
    station->set_connected(true);
    map_->ScheduleSync();
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(200));
  }
  // 2 s after the first change: nothing written yet.
  EXPECT_FALSE(base::PathExists(base::FilePath(MapPath())));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(2999));
  EXPECT_FALSE(base::PathExists(base::FilePath(MapPath())));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(1));
  EXPECT_EQ(ReadStationList(MapPath()).station_size(), 10);
  EXPECT_EQ(disk_syncs_ - syncs_at_start, 1);
  EXPECT_EQ(monitor_.zeq_updates().size(), 1u);
  EXPECT_EQ(LastPublished().size(), 10u);

  // Nothing more is due; the next change schedules afresh.
  loop_.FastForwardBy(base::TimeDelta::Seconds(60));
  EXPECT_EQ(disk_syncs_ - syncs_at_start, 1);
  map_->ScheduleSync();
  loop_.FastForwardBy(base::TimeDelta::Seconds(5));
  EXPECT_EQ(disk_syncs_ - syncs_at_start, 2);

  // Without cloud state the file is still written, and nothing published.
  map_->SetCloudStateEnabled(false);
  map_->FindOrAddStation(MacAddress(Mac(99)));
  map_->ScheduleSync();
  loop_.FastForwardBy(base::TimeDelta::Seconds(5));
  EXPECT_EQ(ReadStationList(MapPath()).station_size(), 11);
  EXPECT_EQ(monitor_.zeq_updates().size(), 2u);
}

TEST_F(MutableStationMapTest, PublishesTheFirst200LiveRecordsAndSavesAll) {
  InitMap();
  map_->SetCloudStateEnabled(true);
  // Records 0..9 expired (62 days, disconnected); the rest live: no time,
  // 60 days old, or connected however old.
  for (int i = 0; i < 260; ++i) {
    Station* station = map_->FindOrAddStation(MacAddress(Mac(i)));
    if (i < 10) {
      station->set_last_seen_seconds_since_epoch(Now() - 62 * kDay);
    } else if (i == 10) {
      station->set_last_seen_seconds_since_epoch(Now() - 60 * kDay);
    } else if (i == 11) {
      station->set_last_seen_seconds_since_epoch(Now() - 400 * kDay);
      station->set_connected(true);
    }
  }
  map_->Sync();
  const Entries published = LastPublished();
  ASSERT_EQ(published.size(), 200u);
  std::vector<std::string> expected;
  for (int i = 10; i < 210; ++i) expected.push_back(IdOf(Mac(i)));
  EXPECT_EQ(Ids(published), expected);
  EXPECT_EQ(published[0].at("_lastSeenSecondsSinceEpoch"),
            stavro::Any(static_cast<int32_t>(Now() - 60 * kDay)));
  EXPECT_EQ(published[1].at("_lastSeenSecondsSinceEpoch"), stavro::Any(0));

  const StationList saved = ReadStationList(MapPath());
  ASSERT_EQ(saved.station_size(), 260);
  EXPECT_EQ(saved.station(0).mac_address(), Mac(0));
  EXPECT_EQ(saved.station(259).mac_address(), Mac(259));
}

TEST_F(MutableStationMapTest, EntryCarriesTheRecordAndTheFileForgetsTheLink) {
  InitMap();
  map_->SetCloudStateEnabled(true);
  Station* station = map_->FindOrAddStation(MacAddress("AA:BB:CC:DD:EE:FF"));
  station->set_connected(true);
  station->add_ip_addresses("192.168.86.20");
  station->add_ip_addresses("192.168.86.21");
  station->set_wireless(true);
  station->set_wireless_interface("guest-5000mhz");
  station->set_last_seen_seconds_since_epoch(Now() - 100);
  station->add_mdns_name("Kitchen speaker");
  station->add_mdns_name("bad\xc3(name");
  station->add_mdns_name("host-aabbccddeeff");
  station->set_dhcp_hostname("laptop");
  station->set_dhcp_options("1,3,6,15");
  station->set_hostapd_taxonomy("wifi4|probe:0,1");
  auto* feature = station->add_dns_sd_features();
  feature->set_key("model");
  feature->set_value("J42AP");
  auto* attribute = station->add_upnp_attribute();
  attribute->set_key("friendlyName");
  attribute->set_value("TV");
  Station* wired = map_->FindOrAddStation(MacAddress("000000000001"));
  wired->set_dhcp_hostname("nas\xff");
  wired->add_upnp_attribute()->set_value("bad\xe2\x82");
  auto* bad_feature = wired->add_dns_sd_features();
  bad_feature->set_key("n");
  bad_feature->set_value("\xc0\xaf");

  logging::ScopedLogCapture log;
  map_->Sync();
  const Entries published = LastPublished();
  ASSERT_EQ(published.size(), 2u);

  const auto& w = published[0];
  EXPECT_EQ(w.at("_oui"), stavro::Any(std::string("000000")));
  EXPECT_EQ(w.at("_dhcpHostname"), stavro::Any(std::string()));
  EXPECT_THAT(w.at("_upnpAttributes").Get<Entries>(), IsEmpty());
  EXPECT_THAT(w.at("_categorizationSignals").Get<Entries>(), IsEmpty());
  EXPECT_EQ(w.at("_wirelessBand"), stavro::Any(std::string("not_applicable")));
  EXPECT_EQ(w.at("_guest"), stavro::Any(false));
  EXPECT_THAT(w.at("_taxonomyIds").Get<std::vector<std::string>>(), IsEmpty());

  const auto& e = published[1];
  EXPECT_EQ(e.at("_id"), stavro::Any(IdOf("aabbccddeeff")));
  EXPECT_EQ(e.at("_oui"), stavro::Any(std::string("aabbcc")));
  EXPECT_EQ(e.at("_connected"), stavro::Any(true));
  EXPECT_EQ(e.at("_ipAddresses"), stavro::Any(std::vector<std::string>{
                                      "192.168.86.20", "192.168.86.21"}));
  EXPECT_EQ(e.at("_lastSeenSecondsSinceEpoch"), stavro::Any(0));
  EXPECT_EQ(e.at("_wireless"), stavro::Any(true));
  EXPECT_EQ(e.at("_wirelessBand"), stavro::Any(std::string("5000_mhz")));
  EXPECT_EQ(e.at("_guest"), stavro::Any(true));
  // The bad name is left out; identifying text is masked.
  const auto names = e.at("_mdnsNames").Get<std::vector<std::string>>();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "Kitchen speaker");
  EXPECT_EQ(names[1].size(), std::string("host-aabbccddeeff").size());
  EXPECT_EQ(names[1].find("aabbccddeeff"), std::string::npos);
  EXPECT_EQ(e.at("_dhcpHostname"), stavro::Any(std::string("laptop")));
  const Entries signals = e.at("_categorizationSignals").Get<Entries>();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].at("_name"), stavro::Any(std::string("model")));
  EXPECT_EQ(signals[0].at("_value"), stavro::Any(std::string("J42AP")));
  const Entries upnp = e.at("_upnpAttributes").Get<Entries>();
  ASSERT_EQ(upnp.size(), 1u);
  EXPECT_EQ(upnp[0].at("_name"), stavro::Any(std::string("friendlyName")));
  EXPECT_EQ(upnp[0].at("_value"), stavro::Any(std::string("TV")));
  EXPECT_EQ(e.at("_taxonomyIds"), stavro::Any(std::vector<std::string>{
                                      Sha256HexString("1,3,6,15"),
                                      Sha256HexString("wifi4|probe:0,1")}));

  // Each bad text is logged once, not at every sync.
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Skipping non-UTF8 name: bad\\xc3(name"));
  const size_t warnings = log.records().size();
  EXPECT_GE(warnings, 4u);
  map_->Sync();
  EXPECT_EQ(log.records().size(), warnings);

  // The file keeps everything but the link: no connection, no addresses.
  const StationList saved = ReadStationList(MapPath());
  ASSERT_EQ(saved.station_size(), 2);
  const Station& s = saved.station(1);
  EXPECT_FALSE(s.has_connected());
  EXPECT_EQ(s.ip_addresses_size(), 0);
  EXPECT_EQ(s.mdns_name_size(), 3);
  EXPECT_EQ(s.wireless_interface(), "guest-5000mhz");
  EXPECT_EQ(s.last_seen_seconds_since_epoch(), Now() - 100);
}

TEST_F(MutableStationMapTest, SetSaltRepublishesNewIdentifiersAtOnce) {
  InitMap();
  map_->SetCloudStateEnabled(true);
  map_->FindOrAddStation(MacAddress(Mac(1)));
  const std::string old_salt = ReadFile(SaltPath());
  const std::string old_id = IdOf(Mac(1));

  for (size_t length : {15, 17}) {
    logging::ScopedLogCapture log;
    EXPECT_FALSE(map_->SetSalt(std::vector<uint8_t>(length, 7)));
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                             "Cannot apply new salt value (invalid length)"));
  }
  EXPECT_EQ(ReadFile(SaltPath()), old_salt);
  EXPECT_EQ(IdOf(Mac(1)), old_id);
  EXPECT_TRUE(monitor_.zeq_updates().empty());

  const std::vector<uint8_t> salt(16, 7);
  ASSERT_TRUE(map_->SetSalt(salt));
  map_->ScheduleSync();
  map_->SyncIfScheduled();
  EXPECT_EQ(ReadFile(SaltPath()), std::string(16, 7));
  const std::string new_id = Sha256HexString(std::string(16, 7) + Mac(1));
  EXPECT_THAT(Ids(LastPublished()), ElementsAre(new_id));
  EXPECT_TRUE(base::PathExists(base::FilePath(MapPath())));
  // The lookup follows the salt.
  MacAddress found;
  EXPECT_TRUE(map_->GetMacAddress(new_id, &found));
  EXPECT_EQ(found, MacAddress(Mac(1)));
  EXPECT_FALSE(map_->GetMacAddress(old_id, &found));
}

// A salt that cannot be stored is refused and the previous one stays in
// force, in memory and on disk; the monitor runs on.
TEST_F(MutableStationMapTest, SetSaltThatCannotBeSavedKeepsTheOldSalt) {
  InitMap();
  map_->FindOrAddStation(MacAddress(Mac(1)));
  const std::string old_id = IdOf(Mac(1));
  // Nothing can be renamed over a directory that holds a file.
  const std::string kept = SaltPath() + ".kept";
  ASSERT_EQ(0, rename(SaltPath().c_str(), kept.c_str()));
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(SaltPath())));
  ASSERT_TRUE(base::WriteFile(base::FilePath(SaltPath()) / "x", "x"));

  logging::ScopedLogCapture log;
  EXPECT_FALSE(map_->SetSalt(std::vector<uint8_t>(16, 7)));
  EXPECT_TRUE(log.Contains(logging::LOGGING_ERROR,
                           "Unable to write new station id salt"));
  EXPECT_EQ(IdOf(Mac(1)), old_id);
  MacAddress found;
  EXPECT_TRUE(map_->GetMacAddress(old_id, &found));
  std::string salt;
  ASSERT_TRUE(map_->GetSalt(&salt));
  EXPECT_EQ(ReadFile(kept), salt);
}

TEST_F(MutableStationMapTest, ReverseLookupFindsEveryRecordAndNothingElse) {
  InitMap();
  for (int i = 0; i < 50; ++i) map_->FindOrAddStation(MacAddress(Mac(i)));
  MacAddress found;
  for (int i : {0, 17, 49}) {
    ASSERT_TRUE(map_->GetMacAddress(IdOf(Mac(i)), &found)) << i;
    EXPECT_EQ(found, MacAddress(Mac(i)));
  }
  // Added after the index was built.
  map_->FindOrAddStation(MacAddress(Mac(500)));
  ASSERT_TRUE(map_->GetMacAddress(IdOf(Mac(500)), &found));
  EXPECT_EQ(found, MacAddress(Mac(500)));

  std::string lower = IdOf(Mac(17));
  for (char& c : lower) c = static_cast<char>(tolower(c));
  for (const std::string& miss :
       {IdOf(Mac(1000)), lower, std::string("ABC"), std::string()}) {
    logging::ScopedLogCapture log;
    EXPECT_FALSE(map_->GetMacAddress(miss, &found)) << miss;
    EXPECT_TRUE(log.Contains("Unable to find station: " + miss));
  }
}

// Anyone on the LAN can make up ARP replies, each marking its record
// connected: the map stays bounded by dropping the record seen longest ago,
// connected or not, except the stations associated with our radios.
TEST_F(MutableStationMapTest, PastTheCapTheOldestRecordGoesEvenConnected) {
  InitMap();
  const int cap = static_cast<int>(MutableStationMap::kMaxStations);
  for (int i = 0; i < cap; ++i) {
    Station* station = map_->FindOrAddStation(MacAddress(Mac(i)));
    station->set_last_seen_seconds_since_epoch(1000 + i);
  }
  // The oldest is connected (as a spoofed ARP reply makes it); the next is
  // associated with a radio; another has never been seen at all.
  map_->FindStation(MacAddress(Mac(0)))->set_connected(true);
  Station* associated = map_->FindStation(MacAddress(Mac(1)));
  associated->set_connected(true);
  associated->set_wireless(true);
  map_->FindStation(MacAddress(Mac(5)))->clear_last_seen_seconds_since_epoch();
  MacAddress found;
  const std::string dropped_id = IdOf(Mac(5));
  ASSERT_TRUE(map_->GetMacAddress(dropped_id, &found));  // index built

  map_->FindOrAddStation(MacAddress(Mac(cap)))
      ->set_last_seen_seconds_since_epoch(9000);
  map_->FindOrAddStation(MacAddress(Mac(cap + 1)))
      ->set_last_seen_seconds_since_epoch(9001);
  map_->FindOrAddStation(MacAddress(Mac(cap + 2)));
  size_t records = 0;
  map_->ForEachStation([&records](Station*) { ++records; });
  EXPECT_EQ(records, MutableStationMap::kMaxStations);
  EXPECT_EQ(map_->FindStation(MacAddress(Mac(5))), nullptr);
  EXPECT_EQ(map_->FindStation(MacAddress(Mac(0))), nullptr);
  EXPECT_NE(map_->FindStation(MacAddress(Mac(1))), nullptr);
  EXPECT_EQ(map_->FindStation(MacAddress(Mac(2))), nullptr);
  EXPECT_NE(map_->FindStation(MacAddress(Mac(3))), nullptr);
  EXPECT_NE(map_->FindStation(MacAddress(Mac(cap))), nullptr);
  EXPECT_NE(map_->FindStation(MacAddress(Mac(cap + 2))), nullptr);
  EXPECT_FALSE(map_->GetMacAddress(dropped_id, &found));
  ASSERT_TRUE(map_->GetMacAddress(IdOf(Mac(cap + 2)), &found));
  EXPECT_EQ(found, MacAddress(Mac(cap + 2)));
}

TEST_F(MutableStationMapTest, FindsStationsByAddressThroughTheArpTable) {
  interfaces_->AddInterface("br-lan", "192.168.86.1/24");
  interfaces_->AddNeighbor("br-lan", "192.168.86.20", "aabbccddee01");
  interfaces_->AddInterface("br-guest", "192.168.87.1/24");
  interfaces_->AddNeighbor("br-guest", "192.168.87.5", "aabbccddee02");
  InitMap();
  const struct {
    const char* address;
    const char* mac;  // null: no station
    const char* warning;
  } kCases[] = {
      {"192.168.86.20", "aabbccddee01", nullptr},
      {"192.168.87.5", "aabbccddee02", nullptr},
      {"192.168.86.99", nullptr, "MAC address not found for IP: 192.168.86.99"},
      {"10.0.0.1", nullptr, nullptr},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.address);
    logging::ScopedLogCapture log;
    Station* station =
        map_->FindOrAddLanStationByIp(kestro::IPAddress(test.address));
    if (test.mac) {
      ASSERT_TRUE(station);
      EXPECT_EQ(station->mac_address(), test.mac);
      EXPECT_EQ(map_->FindStation(MacAddress(test.mac)), station);
    } else {
      EXPECT_FALSE(station);
    }
    if (test.warning) {
      EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, test.warning));
    } else {
      EXPECT_FALSE(log.Contains("MAC address not found"));
    }
  }
  EXPECT_FALSE(map_->FindStation(MacAddress("aabbccddee03")));
}

TEST_F(MutableStationMapTest, AFailedSaveKeepsTheRecordsAndStillPublishes) {
  InitMap();
  map_->SetCloudStateEnabled(true);
  map_->FindOrAddStation(MacAddress(Mac(1)));
  const int syncs = disk_syncs_;
  aptest::RemoveRecursively(dir_.path());
  logging::ScopedLogCapture log;
  map_->Sync();
  EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING,
                           "Unable to write station information to disk"));
  EXPECT_EQ(disk_syncs_, syncs);
  EXPECT_EQ(LastPublished().size(), 1u);
  EXPECT_TRUE(map_->FindStation(MacAddress(Mac(1))));
}

// A process stopped in the middle of writing the map (here by the file
// size limit, whose signal ends it inside the write) leaves the previous
// map whole, and the next start clears what the cut write left behind.
TEST_F(MutableStationMapTest, AWriteCutShortLeavesThePreviousFileWhole) {
  InitMap();
  for (int i = 0; i < 100; ++i) map_->FindOrAddStation(MacAddress(Mac(i)));
  ASSERT_TRUE(map_->Save());
  const std::string old_file = ReadFile(MapPath());
  // Every station's address: for root alone.
  struct stat st;
  ASSERT_EQ(stat(MapPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << st.st_mode;
  for (int i = 100; i < 5000; ++i) {
    map_->FindOrAddStation(MacAddress(Mac(i)))->set_dhcp_hostname("host");
  }

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const struct rlimit limit = {old_file.size() + 1000,
                                 old_file.size() + 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    map_->Save();
    _exit(0);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

  EXPECT_TRUE(ReadFile(MapPath()) == old_file);
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(base::FilePath(dir_.path()), &entries));
  EXPECT_EQ(entries.size(), 3u);  // the salt, the map, the cut write
  InitMap();
  ASSERT_TRUE(base::ListDirectory(base::FilePath(dir_.path()), &entries));
  EXPECT_EQ(entries.size(), 2u);
  int loaded = 0;
  map_->ForEachStation([&](const Station&) { ++loaded; });
  EXPECT_EQ(loaded, 100);
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
