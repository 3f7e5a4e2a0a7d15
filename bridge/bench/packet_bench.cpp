// The per-packet path of the hub link (whole-packet attempt, brace cut where needed, parse and
// field reads, handing on) beside a bare JSON parse of the same text, measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "message_handler/hub_packet.h"
#include "utility/log.h"

namespace {

const std::string kRequest =
    R"({"id":1234,"method":"get_properties","params":[{"did":"123456","piid":1,"siid":3},)"
    R"({"did":"123456","piid":21,"siid":3},{"did":"123456","piid":22,"siid":3}],"sid":"0"})";
const std::string kReply = R"({"id":77,"result":[{"code":0,"did":"123456","piid":1,"siid":3,"value":1}]})";
const std::string kTwoRequests = kRequest + kRequest;

struct CountingSink : velk::PacketSink {
    size_t requests = 0;
    size_t replies = 0;
    void on_request(velk::HubMessage& m) override { requests += m.params.size() > 0; }
    void on_reply(int id, const std::string&) override { replies += id != 0; }
};

void quiet_log() { velk::set_log_sink([](const std::string&) {}); }

// The baseline parses each object of the packet once, as a bare parse of its text.
void BM_BareParse(benchmark::State& state, const std::string& text, int objects)
{
    const size_t each = text.size() / static_cast<size_t>(objects);
    for (auto _ : state) {
        for (int i = 0; i < objects; ++i) {
            auto j = nlohmann::json::parse(text.begin() + static_cast<long>(i * each),
                                           text.begin() + static_cast<long>((i + 1) * each));
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PacketPath(benchmark::State& state, const std::string& text)
{
    quiet_log();
    CountingSink sink;
    for (auto _ : state) velk::handle_packet(text.data(), text.size(), sink);
    benchmark::DoNotOptimize(sink.requests + sink.replies);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK_CAPTURE(BM_BareParse, request, kRequest, 1);
BENCHMARK_CAPTURE(BM_PacketPath, request, kRequest);
BENCHMARK_CAPTURE(BM_BareParse, reply, kReply, 1);
BENCHMARK_CAPTURE(BM_PacketPath, reply, kReply);
BENCHMARK_CAPTURE(BM_BareParse, two_requests_one_packet, kTwoRequests, 2);
BENCHMARK_CAPTURE(BM_PacketPath, two_requests_one_packet, kTwoRequests);

BENCHMARK_MAIN();
