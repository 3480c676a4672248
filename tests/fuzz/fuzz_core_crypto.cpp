// Random bytes into the decoders that take outside input: Base64 decoding
// and the nonce-first AES-GCM opener (plus the ECB and nonce-last openers).
// The first byte picks the decoder (its low two bits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/AES256GCM.h"
#include "crypto/AESCoder.h"
#include "crypto/Base64Coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    static const std::string kKey = "fuzz-key-0123456789abcdef-fuzz!!";
    switch (data[0] % 4) {
    case 0: {
        // Decoding never fails, and what it yields survives a round trip.
        auto bytes = ZVN::Base64Coder::decode(rest);
        if (ZVN::Base64Coder::decode(ZVN::Base64Coder::encode(bytes)) != bytes) {
            abort();
        }
        break;
    }
    case 1: {
        ZVN::AES256GCM gcm;
        gcm.setKey(kKey);
        auto sealed = std::vector<uint8_t>(rest.begin(), rest.end());
        auto opened = gcm.openGoStyle(sealed);
        // Anything that opens is at most the input less nonce and tag.
        if (opened && opened->size() + 28 != sealed.size()) {
            abort();
        }
        // Our own seal of the same bytes always opens.
        auto again = gcm.openGoStyle(gcm.encryptGoStyle(rest));
        if (!again || std::string(again->begin(), again->end()) != rest) {
            abort();
        }
        break;
    }
    case 2:
        ZVN::AESCoder::EcbDecrypt(rest, kKey.substr(0, 16));
        break;
    default:
        try {
            // The selector's upper bits: 0x33 gives 12, bytes above 0x7f negative lengths.
            int nonceLength = static_cast<int8_t>(data[0]) / 4;
            ZVN::AES256GCM().decrypt(kKey, rest, nonceLength);
        } catch (const std::exception &) {
        }
        break;
    }
    return 0;
}
