// Parses arbitrary bytes as a received P2P datagram: recognition, the STUN
// and hole-punch parser, and the opening of a sealed punch. The parser must
// never read past the datagram nor report more consumed than it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/hole/HolePunchCipher.h"
#include "p2p/hole/StunMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)p2sp::classifyPacket(data, size);
    std::string copy(reinterpret_cast<const char *>(data), size);
    p2sp::StunMessage msg;
    auto *cursor = reinterpret_cast<unsigned char *>(copy.data());
    auto remaining = static_cast<unsigned int>(copy.size());
    if (msg.parseHeader(cursor, remaining)) {
        msg.parseBody(cursor, remaining);
    }
    if (cursor < reinterpret_cast<unsigned char *>(copy.data()) ||
        cursor > reinterpret_cast<unsigned char *>(copy.data()) + copy.size() ||
        remaining !=
            copy.size() - static_cast<size_t>(cursor - reinterpret_cast<unsigned char *>(copy.data()))) {
        abort();
    }
    (void)p2sp::openHolePunch(std::string(32, 'k'), data, size);
    return 0;
}
