#include "platform/webserv/channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"

namespace webserv {
namespace {

struct Received {
  std::string text;
  FieldList fields;
  // What could be read from the descriptor beside the frame, if any.
  std::string from_fd;
  bool had_fd = false;
};

class ChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    base::ScopedFD a;
    ASSERT_TRUE(Channel::MakeSocketPair(&a, &raw_peer_));
    channel_ = std::make_unique<Channel>(
        std::move(a), 2 * 1024 * 1024,
        [this](FrameReader* frame, base::ScopedFD fd) {
          Received got;
          EXPECT_TRUE(frame->GetString(&got.text));
          EXPECT_TRUE(frame->GetFields(&got.fields));
          EXPECT_TRUE(frame->AtEnd());
          if (fd.is_valid()) {
            got.had_fd = true;
            char buffer[64];
            ssize_t n = read(fd.get(), buffer, sizeof(buffer));
            if (n > 0) got.from_fd.assign(buffer, static_cast<size_t>(n));
          }
          received_.push_back(std::move(got));
        },
        [this] { ++closed_; });
  }

  // A second channel on the other end of the pair.
  std::unique_ptr<Channel> TakePeer(std::vector<Received>* sink) {
    return std::make_unique<Channel>(
        std::move(raw_peer_), 2 * 1024 * 1024,
        [sink](FrameReader* frame, base::ScopedFD fd) {
          Received got;
          EXPECT_TRUE(frame->GetString(&got.text));
          EXPECT_TRUE(frame->GetFields(&got.fields));
          got.had_fd = fd.is_valid();
          sink->push_back(std::move(got));
        },
        nullptr);
  }

  base::MessageLoop loop_;
  base::ScopedFD raw_peer_;
  std::unique_ptr<Channel> channel_;
  std::vector<Received> received_;
  int closed_ = 0;
};

TEST_F(ChannelTest, FramesArriveWholeAndInOrderWithTheirDescriptors) {
  std::vector<Received> at_peer;
  std::unique_ptr<Channel> peer = TakePeer(&at_peer);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  ASSERT_EQ(write(pipe_ends[1], "streamed", 8), 8);
  close(pipe_ends[1]);

  // Larger than a socket's buffer, so it crosses in many reads and writes.
  std::string large(1536 * 1024, 'x');
  for (size_t i = 0; i < large.size(); i += 4096) large[i] = char('a' + i % 26);
  const struct {
    std::string text;
    FieldList fields;
    bool with_fd;
  } frames[] = {
      {"", {}, false},
      {"first", {{"Content-Type", "application/json"}, {"", ""}}, false},
      {"with a descriptor", {}, true},
      {large, {{"k", std::string("\0v", 2)}}, false},
      {"last", {}, false},
  };
  for (const auto& frame : frames) {
    FrameWriter writer;
    writer.PutString(frame.text);
    writer.PutFields(frame.fields);
    ASSERT_TRUE(peer->Send(&writer, frame.with_fd ? pipe_ends[0] : -1));
  }
  // The channel sends its own copy.
  close(pipe_ends[0]);
  loop_.RunUntilIdle();

  ASSERT_EQ(received_.size(), std::size(frames));
  for (size_t i = 0; i < received_.size(); ++i) {
    EXPECT_EQ(received_[i].text, frames[i].text) << i;
    EXPECT_EQ(received_[i].fields, frames[i].fields) << i;
    EXPECT_EQ(received_[i].had_fd, frames[i].with_fd) << i;
  }
  EXPECT_EQ(received_[2].from_fd, "streamed");

  // And back the other way.
  FrameWriter answer;
  answer.PutString("answer");
  answer.PutFields({{"a", "b"}});
  ASSERT_TRUE(channel_->Send(&answer));
  loop_.RunUntilIdle();
  ASSERT_EQ(at_peer.size(), 1u);
  EXPECT_EQ(at_peer[0].text, "answer");
  EXPECT_EQ(closed_, 0);

  // The peer going away closes the channel once.
  peer.reset();
  loop_.RunUntilIdle();
  EXPECT_EQ(closed_, 1);
  EXPECT_FALSE(channel_->is_open());
  FrameWriter late;
  EXPECT_FALSE(channel_->Send(&late));
}

TEST_F(ChannelTest, BadFramingClosesTheChannel) {
  const struct {
    const char* name;
    uint32_t header;
  } cases[] = {
      {"longer than the limit", 2 * 1024 * 1024 + 1},
      {"a descriptor promised but not sent", 0x80000000u | 4},
  };
  for (const auto& c : cases) {
    SetUp();
    std::string bytes(reinterpret_cast<const char*>(&c.header), 4);
    bytes += "abcd";
    ASSERT_EQ(send(raw_peer_.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    closed_ = 0;
    loop_.RunUntilIdle();
    EXPECT_EQ(closed_, 1) << c.name;
    EXPECT_TRUE(received_.empty()) << c.name;
    EXPECT_FALSE(channel_->is_open()) << c.name;
  }
}

TEST(FrameReaderTest, ShortOrLyingFramesAreRefused) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a length past the end", std::string("\x01\0\0\0\x10\0\0\0abc", 11)},
      // A count of fields far beyond what the frame could hold must not be
      // reserved for.
      {"a huge field count", std::string("\xff\xff\xff\x7f", 4)},
      {"a field cut short",
       std::string("\x01\0\0\0\x02\0\0\0ab\x05\0\0\0x", 15)},
  };
  for (const auto& c : cases) {
    FrameReader reader(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                       c.bytes.size());
    FieldList fields;
    EXPECT_FALSE(reader.GetFields(&fields)) << c.name;
    EXPECT_TRUE(reader.AtEnd()) << c.name;
  }
}

}  // namespace
}  // namespace webserv
