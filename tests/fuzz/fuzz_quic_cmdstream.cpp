// Command-stream bytes from a peer, cut into reads of the sizes the input's
// first byte picks, into a command stream bound to a connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Network/Buffer.h"
#include "Util/SpdLogStream.h"
#include "transport/ZVQuicCMDStream.h"
#include "transport/ZVQuicConnection.h"

namespace {

// Plays the peer's side of a command stream without a network: a server-type connection is set up
// with no engine or real stream behind it, and the input is handed to onRead piece by piece.
// NoNotify gives the connection a listener that ignores its events. Reading stops at the first
// refusal, then the peer's statistics are fetched and both objects destroyed.
class NoNotify : public ZVQuic::ZVQuicConnectionNotify {
public:
    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection>) override {}
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection>) override {}
    void onAuth(ZVQuic::P2PAuthResult) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        toolkit::getDefaultLogger()->set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    if (size == 0) {
        return 0;
    }
    auto notify = std::make_shared<NoNotify>();
    auto conn = std::make_shared<ZVQuic::ZVQuicConnection>();
    conn->init(nullptr, XQC_ENGINE_SERVER, nullptr, notify);
    conn->setAuthKeyCB([](const std::string &k) { return k == "k"; });
    auto cmd = conn->getCmdStream();
    cmd->init(nullptr, conn);
    // Gives pieces of 1 to 64 bytes: a first byte of 65 makes them 2 long. That byte is not fed
    // itself, so pos starts at 1.
    size_t piece = 1 + data[0] % 64;
    for (size_t pos = 1; pos < size; pos += piece) {
        size_t n = std::min(piece, size - pos);
        auto buf = std::make_shared<toolkit::BufferLikeString>(
            std::string(reinterpret_cast<const char *>(data + pos), n));
        if (!cmd->onRead(nullptr, buf)) {
            break;
        }
    }
    ZVQuicConnectionStats stats;
    conn->getPeerConnStats(stats);
    cmd->destroy();
    conn->destroy();
    return 0;
}
