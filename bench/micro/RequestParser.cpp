// The request parser on the requests the phone sends most: an event-stream subscription
// and a run start with a small body.

#include "http/RequestParser.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// One whole buffer through a fresh parser, as a request that arrives in one read.
pavix::RequestParser parseWhole(const std::string& bytes) {
    pavix::RequestParser parser(false);
    parser.feed(bytes);
    return parser;
}

const std::string subscribe =
    "GET /v1/runs/run_0123456789abcdef0123/events HTTP/1.1\r\n"
    "Host: 192.168.1.20:8790\r\n"
    "Authorization: Bearer 4Qz3lV9yJ0m2c7TQe5K8pW1xR6sB3nH0aD9fG2jL4kM\r\n"
    "Accept: text/event-stream\r\n"
    "User-Agent: pavix/1.0 CFNetwork/1490 Darwin/23.2.0\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n\r\n";

std::string startRun() {
    std::string body = R"({"input":")" + std::string(900, 'p') +
                       R"(","session_id":"pavix-0f8e2d7c-1b3a-4c5d-9e6f-7a8b9c0d1e2f"})";
    return "POST /v1/runs HTTP/1.1\r\n"
           "Host: 192.168.1.20:8790\r\n"
           "Authorization: Bearer 4Qz3lV9yJ0m2c7TQe5K8pW1xR6sB3nH0aD9fG2jL4kM\r\n"
           "Content-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

void parseSubscribe(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = parseWhole(subscribe);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(parseSubscribe);

void parseRunStart(benchmark::State& state) {
    const std::string request = startRun();
    for (auto _ : state) {
        auto parsed = parseWhole(request);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(parseRunStart);

// A head of many header lines, up to the 100,000 that fit in the read cap: the cost
// per line should stay flat (a map insert per line, nothing quadratic).
void parseManyHeaderLines(benchmark::State& state) {
    std::string request = "GET / HTTP/1.1\r\n";
    for (std::int64_t i = 0; i < state.range(0); ++i)
        request += "X-" + std::to_string(i) + ": v\r\n";
    request += "\r\n";
    for (auto _ : state) {
        auto parsed = parseWhole(request);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(parseManyHeaderLines)->RangeMultiplier(10)->Range(1'000, 100'000)->Complexity();

// A stranger's head with one 1.95 MB header line, parsed and asked for its key: the cost
// should be a few passes over the bytes, nothing per character beyond that.
void parseHugeHeaderLine(benchmark::State& state) {
    const std::string request = "GET /api/jobs HTTP/1.1\r\nAuthorization: Bearer " +
                                std::string(1'950'000, 'k') + "\r\n\r\n";
    for (auto _ : state) {
        auto parsed = parseWhole(request);
        benchmark::DoNotOptimize(parsed.request().bearer());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * request.size()));
}
BENCHMARK(parseHugeHeaderLine);

} // namespace
