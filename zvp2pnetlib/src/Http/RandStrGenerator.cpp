#include "Http/RandStrGenerator.h"

#include "Util/util.h"

namespace p2sp {

namespace {

constexpr size_t kIdDigits = 32;

} // namespace

std::string RandStrGenerator::obtain() {
    std::string id = obtain_l();
    while (m_ids.count(id)) {
        id = obtain_l();
    }
    m_ids.emplace(id);
    return id;
}

void RandStrGenerator::release(const std::string &id) {
    m_ids.erase(id);
}

std::string RandStrGenerator::obtain_l() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(kIdDigits);
    while (id.size() < kIdDigits) {
        // The random bytes run 0..254; only those below 240 (15 * 16) are
        // used, so that each digit carries four unbiased bits.
        for (unsigned char b : toolkit::makeRandStr(static_cast<int>(kIdDigits - id.size()) + 4, false)) {
            if (b < 240 && id.size() < kIdDigits) {
                id.push_back(kHex[b % 16]);
            }
        }
    }
    return id;
}

} // namespace p2sp
