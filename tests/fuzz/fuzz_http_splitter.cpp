// Feeds arbitrary bytes to a request splitter (heads parsed, Content-Length
// and chunked bodies decoded) once whole and once in pieces of pseudo-random
// sizes, each piece in its own exact-size allocation so any access past the
// caller's bytes is caught. Both runs must report the same messages, and the
// parser must end every head where the splitter ended it: given the head and
// all the bytes after it, the parser's content starts at the splitter's end.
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
    // The whole input, when the run feeds it in one piece.
    const char *whole = nullptr;
    size_t wholeSize = 0;

protected:
    int64_t onRecvHeader(const char *data, size_t len) override {
        p2sp::Parser parser;
        if (!parser.parse(data, len)) {
            events.push_back("bad head");
            return 0;
        }
        if (!parser.content().empty()) {
            abort(); // the parser read past the splitter's head end
        }
        if (whole && data >= whole && data + len <= whole + wholeSize) {
            p2sp::Parser rest;
            auto after = static_cast<size_t>(whole + wholeSize - (data + len));
            if (!rest.parse(data, len + after) || rest.content().size() != after) {
                abort(); // the parser ends this head elsewhere
            }
        }
        events.push_back("H:" + parser.method() + " " + parser.fullUrl());
        auto codings = p2sp::transferCodings(parser.getHeader());
        if (!codings.empty() && codings.back() == "chunked") {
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
    std::unique_ptr<char[]> copy;
    if (!seed) {
        // One exact-size piece: the head ends can be checked against it.
        copy.reset(new char[size ? size : 1]);
        memcpy(copy.get(), data, size);
        splitter.whole = copy.get();
        splitter.wholeSize = size;
    }
    size_t from = 0;
    while (from < size) {
        size_t n = size - from;
        if (seed) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<size_t>(n, (seed >> 16) % 64 + 1);
        }
        std::unique_ptr<char[]> own;
        char *piece = copy.get();
        if (!piece) {
            own.reset(new char[n]);
            piece = own.get();
            memcpy(piece, data + from, n);
        }
        from += n;
        try {
            splitter.input(piece, n);
        } catch (const toolkit::AssertFailedException &) {
            splitter.events.push_back("assert");
            break;
        } catch (const std::out_of_range &) {
            splitter.events.push_back("range");
            break;
        }
        if (memcmp(piece, data + from - n, n) != 0) {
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
