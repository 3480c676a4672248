// Feeds arbitrary bytes to a request splitter (heads parsed, Content-Length
// and chunked bodies decoded) once whole and once in pieces of pseudo-random
// sizes, each piece in its own exact-size allocation so any access past the
// caller's bytes is caught. Both runs must report the same messages.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Http/HttpChunkedSplitter.h"
#include "Http/Parser.h"
#include "Util/util.h"

namespace {

class MessageSplitter : public p2sp::HttpRequestSplitter {
public:
    std::vector<std::string> events;

protected:
    int64_t onRecvHeader(const char *data, size_t len) override {
        p2sp::Parser parser;
        if (!parser.parse(data, len)) {
            events.push_back("bad head");
            return 0;
        }
        events.push_back("H:" + parser.method() + " " + parser.fullUrl());
        if (parser["Transfer-Encoding"] == "chunked") {
            m_chunked = std::make_unique<p2sp::HttpChunkedSplitter>(
                [this](const char *d, size_t n) { events.push_back("K:" + std::string(d, n)); });
            return -1;
        }
        m_chunked.reset();
        const auto &length = parser["Content-Length"];
        return length.empty() ? 0 : static_cast<int64_t>(std::stoull(length) % (1 << 20));
    }
    void onRecvContent(const char *data, size_t len) override {
        if (m_chunked) {
            m_chunked->input(data, len);
        } else {
            events.push_back("C:" + std::string(data, len));
        }
    }

private:
    std::unique_ptr<p2sp::HttpChunkedSplitter> m_chunked;
};

// Runs the splitter over the pieces; an exception ends the run and is recorded.
std::vector<std::string> run(const uint8_t *data, size_t size, uint32_t seed) {
    MessageSplitter splitter;
    size_t from = 0;
    while (from < size) {
        size_t n = size - from;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<size_t>(n, (seed >> 16) % 64 + 1);
        }
        std::unique_ptr<char[]> piece(new char[n]);
        memcpy(piece.get(), data + from, n);
        from += n;
        try {
            splitter.input(piece.get(), n);
        } catch (const toolkit::AssertFailedException &) {
            splitter.events.push_back("assert");
            break;
        } catch (const std::out_of_range &) {
            splitter.events.push_back("range");
            break;
        }
        if (memcmp(piece.get(), data + from - n, n) != 0) {
            abort(); // the caller's bytes were written
        }
    }
    return splitter.events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t seed = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        seed = (seed ^ data[i]) * 16777619u;
    }
    if (run(data, size, 0) != run(data, size, seed | 1)) {
        abort();
    }
    return 0;
}
