// The DNS codec per message: decoding what clients ask and what resolvers
// answer, encoding a local answer, and the whole local-answer path.

#include <benchmark/benchmark.h>

#include <string>

#include "ap/dns/dns.h"
#include "ap/dns/test_messages.h"

namespace quorvane {
namespace ap {
namespace dns {
namespace {

// A typical client query: A for a three-label name, with an EDNS option.
const std::string& TypicalQuery() {
  static const std::string query =
      test::Query(0x1234, "www.example.com", 1, 1232);
  return query;
}

// A typical answer: a CNAME and four A records, names compressed.
const std::string& TypicalAnswer() {
  static const std::string answer = [] {
    std::string out =
        test::Answer(test::Query(0x1234, "www.example.com", 1), 4);
    out[7] = 5;
    out += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x01\x2c\x00\x06", 12);
    out += std::string(
        "\x03"
        "cdn\xc0\x10",
        6);
    return out;
  }();
  return answer;
}

void BM_DecodeQuery(benchmark::State& state) {
  Packet packet;
  std::string error;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decode(TypicalQuery(), &packet, &error));
  }
}
BENCHMARK(BM_DecodeQuery);

void BM_DecodeAnswer(benchmark::State& state) {
  Packet packet;
  std::string error;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decode(TypicalAnswer(), &packet, &error));
  }
}
BENCHMARK(BM_DecodeAnswer);

void BM_EncodeQuery(benchmark::State& state) {
  Packet packet;
  std::string error;
  Decode(TypicalQuery(), &packet, &error);
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(packet, &out, &error));
  }
}
BENCHMARK(BM_EncodeQuery);

void BM_EncodeAnswer(benchmark::State& state) {
  Packet packet;
  std::string error;
  Decode(TypicalAnswer(), &packet, &error);
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(packet, &out, &error));
  }
}
BENCHMARK(BM_EncodeAnswer);

// What a local lookup costs: decode the query, build and encode the answer.
void BM_LocalAnswer(benchmark::State& state) {
  Packet packet;
  std::string error;
  const std::string address("\xc0\xa8\x56\x17", 4);
  for (auto _ : state) {
    Decode(TypicalQuery(), &packet, &error);
    benchmark::DoNotOptimize(NewResponseWithAnswer(packet, address));
  }
}
BENCHMARK(BM_LocalAnswer);

}  // namespace
}  // namespace dns
}  // namespace ap
}  // namespace quorvane
