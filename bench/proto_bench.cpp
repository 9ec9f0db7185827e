// Throughput of the control path (envelope decode, response encode) and of
// the terminal frame codec.
#include <benchmark/benchmark.h>

#include "proto/envelope.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace {

using namespace tovik;

const std::string kAttach =
    R"({"id":"7f1c2d3e-0000-4000-8000-000000000001","type":"session.attach","v":1,"payload":{)"
    R"("sessionId":"00112233-4455-4677-8899-aabbccddeeff","generation":42,"lastAckSeq":1234,)"
    R"("clientStateValid":true,"wantInputLease":true,"rows":50,"cols":200}})";

void BM_EnvelopeDecodeAttach(benchmark::State& state) {
  for (auto _ : state) {
    auto env = proto::Envelope::decode(kAttach);
    auto req = proto::from_json<proto::SessionAttachReq>(env->payload);
    benchmark::DoNotOptimize(req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeDecodeAttach);

void BM_ResponseEncodeAttachResult(benchmark::State& state) {
  const auto id = *common::Uuid::parse("00112233-4455-4677-8899-aabbccddeeff");
  const proto::SessionAttachResult result{id, 42, true, id, proto::ReplayResume{1235, 1300}, std::nullopt};
  for (auto _ : state) {
    auto text = proto::Response::ok("7f1c2d3e-0000-4000-8000-000000000001", "session.attach", result).encode();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponseEncodeAttachResult);

void BM_FrameEncodeOutput(benchmark::State& state) {
  const auto id = common::Uuid::new_v4();
  const std::vector<std::uint8_t> chunk(static_cast<std::size_t>(state.range(0)), 'x');
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto frame = proto::frame::encode_output(id, 1, ++seq, chunk);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameEncodeOutput)->Arg(8192);

void BM_FrameDecodeInput(benchmark::State& state) {
  const auto frame = proto::frame::encode_input(common::Uuid::new_v4(), 1,
                                                std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    auto decoded = proto::frame::decode(frame);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_FrameDecodeInput)->Arg(8192);

}  // namespace
