// HTTP head parsing per core (heads per second) and chunked-body splitting
// throughput over a 1 GiB body fed in socket-sized pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Http/HttpChunkedSplitter.h"
#include "Http/Parser.h"

namespace {

const std::string kRequestHead =
    "GET /static/js/app.3f9a1c.js?v=20261221 HTTP/1.1\r\n"
    "Host: 127.0.0.1:50123\r\n"
    "Connection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/116.0.0.0 Safari/537.36\r\n"
    "Accept: */*\r\n"
    "Referer: http://127.0.0.1:50123/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\n"
    "Cookie: sid=7b1c2d9e4f; theme=dark\r\n"
    "Range: bytes=0-1048575\r\n"
    "\r\n";

const std::string kResponseHead = "HTTP/1.1 206 Partial Content\r\n"
                                  "Server: nginx/1.22.1\r\n"
                                  "Date: Mon, 21 Dec 2026 20:00:00 GMT\r\n"
                                  "Content-Type: video/mp4\r\n"
                                  "Content-Length: 1048576\r\n"
                                  "Last-Modified: Mon, 21 Dec 2026 19:00:00 GMT\r\n"
                                  "Connection: keep-alive\r\n"
                                  "ETag: \"6783a1-40000000\"\r\n"
                                  "Content-Range: bytes 0-1048575/1073741824\r\n"
                                  "\r\n";

void parseHeads(benchmark::State &state, const std::string &head) {
    p2sp::Parser parser;
    for (auto _ : state) {
        bool ok = parser.parse(head.data(), head.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(parser.getHeader().size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
    state.counters["heads/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ParseRequestHead(benchmark::State &state) {
    parseHeads(state, kRequestHead);
}
BENCHMARK(BM_ParseRequestHead);

void BM_ParseResponseHead(benchmark::State &state) {
    parseHeads(state, kResponseHead);
}
BENCHMARK(BM_ParseResponseHead);

// A 1 GiB chunked body: one 1 MiB block of 16 KiB chunks, made once and fed
// 1024 times in 64 KiB pieces, which cut chunks and size lines anywhere.
// Argument 0: the consumer only counts the chunks (the splitter's own cost,
// which never touches chunk bytes it need not copy); 1: it copies every chunk
// out, as a proxy writing them to a socket buffer would.
void BM_SplitChunkedBody1GiB(benchmark::State &state) {
    const bool copy_out = state.range(0) != 0;
    std::vector<char> sink(64 * 1024);
    constexpr size_t kChunk = 16 * 1024;
    constexpr size_t kChunksPerBlock = 64;
    constexpr size_t kBlocks = 1024;
    constexpr size_t kPiece = 64 * 1024;
    std::string block;
    for (size_t i = 0; i < kChunksPerBlock; ++i) {
        block += "4000\r\n";
        block.append(kChunk, static_cast<char>('a' + i % 26));
        block += "\r\n";
    }
    const std::string last = "0\r\n\r\n";
    for (auto _ : state) {
        uint64_t payload = 0;
        bool done = false;
        p2sp::HttpChunkedSplitter splitter([&](const char *data, size_t len) {
            if (copy_out) {
                memcpy(sink.data(), data, std::min(len, sink.size()));
                benchmark::ClobberMemory();
            }
            payload += len;
            done = len == 0;
        });
        // Pieces never span two blocks, so nothing is copied to build them;
        // inside a block they cut chunks at ever different offsets.
        size_t at = 0;
        for (size_t fed = 0; fed < kBlocks * block.size();) {
            size_t n = std::min(kPiece, block.size() - at);
            splitter.input(block.data() + at, n);
            fed += n;
            at = (at + n) % block.size();
        }
        splitter.input(last.data(), last.size());
        if (!done || payload != kBlocks * kChunksPerBlock * kChunk) {
            state.SkipWithError("chunked body decoded wrongly");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlocks * block.size()));
}
BENCHMARK(BM_SplitChunkedBody1GiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
