// Feeds arbitrary bytes to the agent host as its standard input would bring
// them: split into lines once whole and once in pieces of pseudo-random
// sizes (both must give the same lines, none longer than allowed), then every
// line handled as a request over the test SDK, replies going to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "AgentHost.h"
#include "LineReader.h"

namespace {

using agenthost::LineReader;

std::vector<std::string> split(const uint8_t *data, size_t size, bool pieces) {
    std::vector<std::string> lines;
    LineReader reader;
    auto sink = [&](LineReader::Kind kind, std::string_view line) {
        if (kind == LineReader::Kind::TooLong) {
            lines.emplace_back("\n<too long>");
        } else {
            if (line.empty() || line.size() > LineReader::kMaxLine) {
                abort();
            }
            lines.emplace_back(line);
        }
        return true;
    };
    uint32_t seed = static_cast<uint32_t>(size) * 2654435761u;
    for (size_t off = 0; off < size;) {
        size_t n = size - off;
        if (pieces) {
            seed = seed * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (seed >> 16) % 97);
        }
        // An exact-size copy, so a read past the given bytes is caught.
        std::vector<char> piece(data + off, data + off + n);
        reader.feed(piece.data(), piece.size(), sink);
        off += n;
    }
    reader.finish(sink);
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        agenthost::setOutputFds(fd, fd);
        return true;
    }();
    (void)ready;
    auto whole = split(data, size, false);
    if (split(data, size, true) != whole) {
        abort();
    }
    for (const auto &line : whole) {
        if (line == "\n<too long>") {
            agenthost::handleTooLongLine();
        } else {
            agenthost::handleLine(line);
        }
    }
    if (agenthost::sdkState() == agenthost::kSdkInitialised) {
        agenthost::handleSdkRelease();
    }
    return 0;
}
