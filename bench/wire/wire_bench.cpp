// Encode and decode cost of the wire messages that dominate traffic: sign requests, FROST round-1
// and round-2 packages, signer selections, heartbeats, and a hostile declared count (which must fail
// in constant time). Each case reports bytes per second over the encoded size; repetitions report
// medians.
#include <benchmark/benchmark.h>

#include <string>

#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"

namespace {

using namespace tallowmar::network::topics;
namespace compact = base::compact;

const std::string kPeer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

template <class Buffer = Bytes>
Buffer json_of(std::size_t size) {
  Buffer b(size, '0');
  b.front() = '{';
  b.back() = '}';
  return b;
}

SigningMessage sign_request(std::size_t message_bytes) {
  return SigningMessage{SigningMessage::SignRequest{
      "2b7c9a1e-54d3-4e1f-9d0a-8f3e2c1b0a99", "wallet-0001", Bytes(message_bytes, 0x42),
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
      "0x" + std::string(130, 'a'), 1'700'000'000, std::nullopt, std::nullopt}};
}

// A FROST round-1 package in JSON: header, t commitments of 66 hex digits, a proof of 130.
DkgMessage round1(std::size_t threshold) {
  return DkgMessage{DkgMessage::Round1{"wallet-0001", kPeer, json_of(90 + threshold * 69 + 150)}};
}

// A round-2 package: one (recipient, JSON share) pair.
DkgMessage round2() {
  return DkgMessage{DkgMessage::Round2{"wallet-0001", kPeer, {{kPeer, json_of<WipedBytes>(160)}}}};
}

SigningMessage selected(std::size_t signers) {
  SigningMessage::SelectedSigners s{"2b7c9a1e-54d3-4e1f-9d0a-8f3e2c1b0a99", kPeer, {}};
  for (std::size_t i = 0; i < signers; ++i) s.selected_commitments.emplace_back(json_of(66), json_of(230));
  return SigningMessage{std::move(s)};
}

template <class Message>
void encode_bench(benchmark::State& state, const Message& m) {
  const std::size_t size = compact::encoded_size(m);
  for (auto _ : state) {
    Bytes out = compact::encode(m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

template <class Message>
void decode_bench(benchmark::State& state, const Message& m) {
  const Bytes bytes = compact::encode(m);
  for (auto _ : state) {
    auto back = compact::decode<Message>(bytes);
    benchmark::DoNotOptimize(back);
    if (!back) state.SkipWithError(back.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_EncodeSignRequest(benchmark::State& s) { encode_bench(s, sign_request(s.range(0))); }
void BM_DecodeSignRequest(benchmark::State& s) { decode_bench(s, sign_request(s.range(0))); }
void BM_EncodeRound1(benchmark::State& s) { encode_bench(s, round1(s.range(0))); }
void BM_DecodeRound1(benchmark::State& s) { decode_bench(s, round1(s.range(0))); }
void BM_EncodeRound2(benchmark::State& s) { encode_bench(s, round2()); }
void BM_DecodeRound2(benchmark::State& s) { decode_bench(s, round2()); }
void BM_EncodeSelectedSigners(benchmark::State& s) { encode_bench(s, selected(s.range(0))); }
void BM_DecodeSelectedSigners(benchmark::State& s) { decode_bench(s, selected(s.range(0))); }
void BM_EncodeHeartbeat(benchmark::State& s) { encode_bench(s, HeartbeatMessage{kPeer, 1'700'000'000'000, 0, "2.4.4"}); }
void BM_DecodeHeartbeat(benchmark::State& s) { decode_bench(s, HeartbeatMessage{kPeer, 1'700'000'000'000, 0, "2.4.4"}); }

// The untagged direct-payload trial as a receiver runs it on a refresh share (the last family tried).
void BM_ClassifyDirectRefreshShare(benchmark::State& state) {
  const Bytes bytes = compact::encode(RefreshMessage{RefreshMessage::RefreshRound{"wallet-0001", kPeer, 3, json_of<WipedBytes>(160)}});
  for (auto _ : state) {
    auto r = decode_direct_payload(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A SignRequest declaring a 2^60-byte message: must be refused without reserving anything.
void BM_DecodeHostileCount(benchmark::State& state) {
  Bytes bytes = compact::encode(sign_request(0));
  // request id and wallet id precede the message's count
  const std::size_t count_at = 4 + 8 + 36 + 8 + 11;
  const std::uint64_t huge = std::uint64_t{1} << 60;
  for (int i = 0; i < 8; ++i) bytes[count_at + i] = static_cast<std::uint8_t>(huge >> (8 * i));
  for (auto _ : state) {
    auto r = compact::decode<SigningMessage>(bytes);
    benchmark::DoNotOptimize(r);
    if (r) state.SkipWithError("hostile count decoded");
  }
}

#define WIRE_BENCH(fn) BENCHMARK(fn)->Repetitions(5)->ReportAggregatesOnly(true)

WIRE_BENCH(BM_EncodeSignRequest)->Arg(32)->Arg(1024);
WIRE_BENCH(BM_DecodeSignRequest)->Arg(32)->Arg(1024);
WIRE_BENCH(BM_EncodeRound1)->Arg(2)->Arg(10);
WIRE_BENCH(BM_DecodeRound1)->Arg(2)->Arg(10);
WIRE_BENCH(BM_EncodeRound2);
WIRE_BENCH(BM_DecodeRound2);
WIRE_BENCH(BM_EncodeSelectedSigners)->Arg(3)->Arg(10);
WIRE_BENCH(BM_DecodeSelectedSigners)->Arg(3)->Arg(10);
WIRE_BENCH(BM_EncodeHeartbeat);
WIRE_BENCH(BM_DecodeHeartbeat);
WIRE_BENCH(BM_ClassifyDirectRefreshShare);
WIRE_BENCH(BM_DecodeHostileCount);

}  // namespace

BENCHMARK_MAIN();
