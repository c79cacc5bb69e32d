// The ring buffer and tapdrain's tasks on real pipes, and the tapdrain
// program against named pipes under a temp root.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ap/tapdrain/drain.h"
#include "ap/tapdrain/ring_buffer.h"
#include "ap/vix/clock.h"
#include "ap/vix/context.h"
#include "ap/vix/queue.h"
#include "testing/child_process.h"
#include "testing/privileged.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace tapdrain {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Byte |i| of the test stream: a period of 251 shows any misplaced offset.
std::string Stream(size_t begin, size_t end) {
  std::string bytes;
  for (size_t i = begin; i < end; ++i) bytes += static_cast<char>(i % 251);
  return bytes;
}

void Append(RingBuffer* ring, const std::string& bytes) {
  ring->Append(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The history and the number of pieces it came in.
std::pair<std::string, int> History(RingBuffer* ring) {
  std::string history;
  int pieces = 0;
  ring->WriteTo([&](const uint8_t* data, size_t length) {
    history.append(reinterpret_cast<const char*>(data), length);
    ++pieces;
  });
  return {history, pieces};
}

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Opens the named pipe at |path| as a reader once a writer has come (the
// path is made anew per reader, so a missing one is tried again); -1 when
// none came within |limit|, which fails the test instead of hanging it.
int OpenReader(const std::string& path,
               std::chrono::milliseconds limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::atomic<int> fd{-1};
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    int opening;
    do {
      opening = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (opening < 0) std::this_thread::sleep_for(milliseconds(1));
    } while (opening < 0 && std::chrono::steady_clock::now() < deadline);
    fd = opening;
    opened = true;
  });
  if (!WaitUntil([&] { return opened.load(); }, limit)) {
    // No writer: stand in for one so the open returns.
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    opener.join();
    if (writer >= 0) close(writer);
    if (fd >= 0) close(fd);
    return -1;
  }
  opener.join();
  return fd;
}

// Everything one reader of the named pipe at |path| receives up to its end
// of file.
std::optional<std::string> ReadPipe(const std::string& path) {
  int fd = OpenReader(path);
  if (fd < 0) return std::nullopt;
  std::string received;
  char buffer[65536];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0)
    received.append(buffer, static_cast<size_t>(count));
  close(fd);
  if (count < 0) return std::nullopt;
  return received;
}

// True when process |pid| has |file| open.
bool HoldsFile(pid_t pid, const struct stat& file) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (!fds) return false;
  bool holds = false;
  while (dirent* entry = readdir(fds)) {
    struct stat st;
    if (entry->d_name[0] != '.' &&
        stat((dir + "/" + entry->d_name).c_str(), &st) == 0 &&
        st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      holds = true;
  }
  closedir(fds);
  return holds;
}

// --- the ring buffer ----------------------------------------------------

struct HistoryCase {
  const char* name;
  size_t size;
  std::vector<size_t> chunks;  // Consecutive pieces of the stream.
  size_t begin, end;           // The history: Stream(begin, end).
  int max_pieces;
};

TEST(RingBufferTest, KeepsTheNewestBytesInOrder) {
  const HistoryCase cases[] = {
      {"fewer bytes than the buffer", 10, {3, 4}, 0, 7, 1},
      {"exactly the buffer in one chunk", 10, {10}, 0, 10, 1},
      {"exactly the buffer in pieces", 10, {4, 6}, 0, 10, 1},
      {"one and a half buffers in one chunk", 10, {15}, 5, 15, 2},
      {"one and a half buffers in pieces", 10, {6, 6, 3}, 5, 15, 2},
      {"several wraps", 10, {7, 7, 7, 7}, 18, 28, 2},
      {"an empty chunk", 10, {4, 0, 2}, 0, 6, 1},
      {"no buffer at all", 0, {5, 4096}, 0, 0, 0},
      // Two passes over the chunk: bytes 1-100, then 101-200 over them;
      // the rest of the chunk is dropped.
      {"a chunk much longer than the buffer", 100, {4096}, 100, 200, 1},
  };
  for (const HistoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ring = RingBuffer::Create(c.size);
    ASSERT_TRUE(ring);
    EXPECT_EQ(History(ring.get()).first, "");
    size_t at = 0;
    for (size_t chunk : c.chunks) {
      Append(ring.get(), Stream(at, at + chunk));
      at += chunk;
    }
    auto [history, pieces] = History(ring.get());
    EXPECT_EQ(history, Stream(c.begin, c.end));
    EXPECT_LE(pieces, c.max_pieces);
    EXPECT_EQ(ring->TotalBytesWritten(), at);
    // Reading does not consume.
    EXPECT_EQ(History(ring.get()).first, history);
  }
}

// Appends from another task never tear a dump: each one is a run of
// consecutive stream bytes, as long as the buffer once it has wrapped.
TEST(RingBufferTest, DumpIsOneSnapshotWhileAppending) {
  constexpr size_t kSize = 1000;
  auto ring = RingBuffer::Create(kSize);
  std::atomic<bool> done{false};
  std::thread appender([&] {
    size_t at = 0;
    for (int i = 0; i < 3000; ++i) {
      size_t chunk = 1 + (i * 37) % 300;
      Append(ring.get(), Stream(at, at + chunk));
      at += chunk;
    }
    done = true;
  });
  int dumps = 0;
  while (!done || dumps < 10) {
    bool wrapped = ring->TotalBytesWritten() >= kSize;
    std::string history = History(ring.get()).first;
    ++dumps;
    if (wrapped) {
      ASSERT_EQ(history.size(), kSize);
    }
    if (history.empty()) continue;
    for (size_t i = 1; i < history.size(); ++i) {
      ASSERT_EQ(static_cast<uint8_t>(history[i]),
                (static_cast<uint8_t>(history[i - 1]) + 1) % 251)
          << "torn at " << i << " of " << history.size();
    }
  }
  appender.join();
}

// --- the input ------------------------------------------------------------

TEST(DrainInputTest, DrainsUntilTheLastWriterCloses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto ring = RingBuffer::Create(4096);
  const std::string sent = Stream(0, 10000);
  std::thread writer([&] {
    EXPECT_EQ(write(fds[1], sent.data(), sent.size()),
              static_cast<ssize_t>(sent.size()));
    close(fds[1]);
  });
  vix::Error err = DrainInput(fds[0], "in", ring.get());
  writer.join();
  close(fds[0]);
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(History(ring.get()).first, Stream(10000 - 4096, 10000));
  EXPECT_EQ(ring->TotalBytesWritten(), 10000u);
}

TEST(DrainInputTest, ReadErrorStopsIt) {
  aptest::ScopedTempDir dir;
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto ring = RingBuffer::Create(16);
  EXPECT_EQ(DrainInput(fd, dir.path(), ring.get()).message(),
            "read " + dir.path() + ": Is a directory");
  close(fd);
}

// --- the output pipe --------------------------------------------------------

class OutputPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    // As in the daemon: a reader that leaves early gives EPIPE, not a signal.
    previous_ = signal(SIGPIPE, SIG_IGN);
    path_ = dir_.path() + "/out";
    ring_ = RingBuffer::Create(kSize);
  }
  void TearDown() override { signal(SIGPIPE, previous_); }

  // Serves |readers| readers on a task, into errors_.
  std::thread Serve(int readers, vix::Duration timeout = kReaderTimeout) {
    return std::thread([this, readers, timeout] {
      for (int i = 0; i < readers; ++i)
        errors_.push_back(ServeReader(path_, ring_.get(), timeout));
    });
  }

  static constexpr size_t kSize = 256 * 1024;
  aptest::ScopedTempDir dir_;
  std::string path_;
  std::unique_ptr<RingBuffer> ring_;
  std::vector<vix::Error> errors_;
  sighandler_t previous_;
};

TEST_F(OutputPipeTest, EachReaderGetsTheWholeHistoryThenEndOfFile) {
  // Whatever is at the path goes.
  int file = open(path_.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(file, 0);
  close(file);
  // Wraps once, and more than a pipe holds at a time.
  Append(ring_.get(), Stream(0, kSize + 1000));
  const std::string expected = Stream(1000, kSize + 1000);

  std::thread server = Serve(1);
  ASSERT_TRUE(WaitUntil([&] {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<std::string> first = ReadPipe(path_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), expected.size());
  EXPECT_TRUE(*first == expected);
  // The pipe that ended is gone by the time its reader sees the end, so a
  // reader coming straight back cannot open it and wait for nobody.
  EXPECT_NE(stat(path_.c_str(), &st), 0);
  server.join();

  // No input in between: the same history again.
  server = Serve(1);
  std::optional<std::string> second = ReadPipe(path_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second == expected);
  server.join();
  EXPECT_EQ(errors_, std::vector<vix::Error>(2));
}

// The history is the whole syslog: no other local user may read it, even
// with the pipe's directory open to all.
TEST_F(OutputPipeTest, OtherUsersCannotReadTheHistory) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to read as another user");
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  Append(ring_.get(), "secret history\n");
  std::thread server = Serve(1);
  ASSERT_TRUE(WaitUntil([&] {
    struct stat st;
    return stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }));
  const std::string command =
      "setpriv --reuid=65534 --regid=65534 --clear-groups "
      "timeout 10 cat '" +
      path_ + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // Root still gets it.
  std::optional<std::string> history = ReadPipe(path_);
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, "secret history\n");
  server.join();
}

TEST_F(OutputPipeTest, ReaderThatLeavesEarlyIsNoError) {
  // More than the pipe holds: the writes are still going when it leaves.
  Append(ring_.get(), Stream(0, kSize));
  // One that leaves as soon as it has opened the pipe.
  std::thread server = Serve(1);
  int fd = OpenReader(path_);
  ASSERT_GE(fd, 0);
  close(fd);
  server.join();
  // One that reads a little and goes.
  server = Serve(1);
  fd = OpenReader(path_);
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 1);
  close(fd);
  server.join();
  EXPECT_EQ(errors_, std::vector<vix::Error>(2));
}

TEST_F(OutputPipeTest, StalledReaderIsGivenUpAndInputGoesOn) {
  Append(ring_.get(), Stream(0, kSize));
  std::thread server = Serve(1, milliseconds(200));
  int fd = OpenReader(path_);
  ASSERT_GE(fd, 0);
  // The reader takes nothing while the history is larger than the pipe.
  server.join();
  EXPECT_EQ(errors_, std::vector<vix::Error>(1));
  Append(ring_.get(), "more");
  EXPECT_EQ(ring_->TotalBytesWritten(), kSize + 4);
  // What it reads now is a beginning of the history, then the end.
  std::string received;
  char buffer[65536];
  ssize_t count;
  while ((count = read(fd, buffer, sizeof(buffer))) > 0)
    received.append(buffer, static_cast<size_t>(count));
  EXPECT_EQ(count, 0);
  EXPECT_LT(received.size(), kSize);
  EXPECT_TRUE(received == Stream(0, received.size()));
  close(fd);
}

TEST_F(OutputPipeTest, PathThatCannotBeReplacedIsAnError) {
  const std::string missing = dir_.path() + "/missing/out";
  const std::string busy = dir_.path() + "/busy";
  ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((busy + "/in").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "creating output pipe: mkfifo " + missing +
                    ": No such file or directory"},
      {busy, "removing output pipe: remove " + busy + ": Directory not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ServeReader(c.path, ring_.get()).message(), c.error);
  }
}

// --- the metric ---------------------------------------------------------

TEST(SendMetricsTest, SendsTheBytesOfEachHour) {
  struct Sample {
    std::string name;
    int sample, min, max, buckets;
  };
  vix::FakeClock clock;
  auto ring = RingBuffer::Create(100);
  vix::Queue<Sample> samples(4);
  auto [ctx, cancel] = vix::WithCancel(vix::Context::Background());
  std::thread task([&, ctx = ctx] {
    SendMetrics(
        ring.get(),
        [&](std::string_view name, int sample, int min, int max, int buckets) {
          samples.Send(Sample{std::string(name), sample, min, max, buckets});
        },
        ctx, &clock);
  });
  auto hour_started = [&] {
    return WaitUntil([&] { return clock.PendingTimers() == 1; });
  };

  ASSERT_TRUE(hour_started());
  Append(ring.get(), Stream(0, 10));
  clock.Advance(std::chrono::minutes(59));
  Append(ring.get(), Stream(0, 20));
  EXPECT_FALSE(samples.TryReceive());
  clock.Advance(std::chrono::minutes(1));
  std::optional<Sample> sample = samples.Receive();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->name, "AccessPoint.Debug.LogBytesWritten_1hour");
  EXPECT_EQ(sample->sample, 30);
  EXPECT_EQ(sample->min, 0);
  EXPECT_EQ(sample->max, 1 << 30);
  EXPECT_EQ(sample->buckets, 50);

  // Bytes the buffer could not keep count too.
  ASSERT_TRUE(hour_started());
  Append(ring.get(), Stream(0, 4096));
  clock.Advance(std::chrono::hours(1));
  sample = samples.Receive();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->sample, 4096);

  ASSERT_TRUE(hour_started());
  clock.Advance(std::chrono::hours(1));
  sample = samples.Receive();
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->sample, 0);

  ASSERT_TRUE(hour_started());
  cancel();
  task.join();
  EXPECT_FALSE(samples.TryReceive());
}

// --- the program ----------------------------------------------------------

// tapdrain with a temp root whose syslog socket the test reads.
class TapdrainProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.CreateDirectory("/dev"));
    syslog_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root_.Resolve("/dev/log");
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(
        bind(syslog_, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
        0);
    input_ = root_.Resolve("/in");
    output_ = root_.Resolve("/out");
  }
  void TearDown() override {
    tapdrain_.Terminate();
    if (syslog_ >= 0) close(syslog_);
  }

  // Waits for tapdrain to end; its exit status, -1 on a signal or timeout.
  int ExitStatus() {
    if (!WaitUntil([&] { return !tapdrain_.IsRunning(); })) return -1;
    int status = tapdrain_.Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string TakeSyslog() {
    char buffer[4096];
    ssize_t length;
    while ((length = recv(syslog_, buffer, sizeof(buffer), 0)) >= 0)
      syslog_text_.append(buffer, static_cast<size_t>(length)).append("\n");
    return syslog_text_;
  }
  // Reads the output until it is |expected| (the input may still be on its
  // way into the buffer).
  bool OutputBecomes(const std::string& expected) {
    for (int i = 0; i < 200; ++i) {
      std::optional<std::string> got = ReadPipe(output_);
      if (!got) return false;
      if (*got == expected) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  aptest::TempFilesystemRoot root_;
  aptest::ChildProcess tapdrain_;
  int syslog_ = -1;
  std::string syslog_text_;
  std::string input_;
  std::string output_;
};

TEST_F(TapdrainProcessTest, UnusableStartStopsIt) {
  const std::string missing = root_.Resolve("/missing");
  // Input pipes that other users can open, which would hand them the node's
  // log lines before tapdrain saw them.
  const std::string shared = root_.Resolve("/shared-in");
  const std::string group = root_.Resolve("/group-in");
  for (const auto& [path, mode] : {std::pair{shared, 0644}, {group, 0620}}) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "You must specify both input and output paths"},
      {{"-input", input_}, "You must specify both input and output paths"},
      {{"--output=" + output_}, "You must specify both input and output paths"},
      {{"-input", input_, "-output", output_, "-size", "-1"},
       "Invalid ring buffer size: -1"},
      {{"-input", missing, "--output", output_},
       "Error opening input: open " + missing + ": No such file or directory"},
      {{"-input", shared, "--output", output_},
       "Refusing the input: " + shared +
           " can be opened by other users (mode 0644)"},
      {{"-input", group, "--output", output_},
       "Refusing the input: " + group +
           " can be opened by other users (mode 0620)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {AP_TAPDRAIN_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(tapdrain_.Start(argv));
    EXPECT_EQ(ExitStatus(), 1);
    EXPECT_NE(TakeSyslog().find(c.error), std::string::npos) << syslog_text_;
  }
}

TEST_F(TapdrainProcessTest, HandsItsHistoryToEachReaderUntilInputEnds) {
  ASSERT_EQ(mkfifo(input_.c_str(), 0600), 0);
  ASSERT_TRUE(tapdrain_.Start({AP_TAPDRAIN_PATH, "-input", input_,
                               "-output=" + output_, "--size=100000"}));
  // Waits for tapdrain to open its end.
  int in = open(input_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);

  auto send = [&](const std::string& text) {
    return write(in, text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(send("hello, "));
  EXPECT_TRUE(OutputBecomes("hello, "));
  // More than the buffer holds.
  const std::string stream = Stream(0, 150000);
  ASSERT_TRUE(send(stream));
  const std::string kept = ("hello, " + stream).substr(150007 - 100000);
  EXPECT_TRUE(OutputBecomes(kept));

  // A reader that goes before its history is written does not stop it.
  int fd = OpenReader(output_);
  ASSERT_GE(fd, 0);
  struct stat left;
  ASSERT_EQ(fstat(fd, &left), 0);
  close(fd);
  // Done with that pipe before the next reader comes, who would otherwise
  // take the history in its place.
  ASSERT_TRUE(WaitUntil([&] {
    return !tapdrain_.IsRunning() || !HoldsFile(tapdrain_.pid(), left);
  }));
  EXPECT_TRUE(OutputBecomes(kept));
  EXPECT_TRUE(tapdrain_.IsRunning());

  // The last writer of the input closes it: the end of tapdrain.
  close(in);
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_NE(TakeSyslog().find("Error reading from input: EOF"),
            std::string::npos)
      << syslog_text_;
}

}  // namespace
}  // namespace tapdrain
}  // namespace ap
}  // namespace quorvane
