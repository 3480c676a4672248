#pragma once

#include <memory>
#include <string>

namespace toolkit {

// SHA-1 digest (FIPS 180-1) as 20 raw bytes.
class SHA1 {
public:
    SHA1();
    ~SHA1();
    SHA1(const SHA1 &) = delete;
    SHA1 &operator=(const SHA1 &) = delete;

    // Feeds more bytes.
    void update(const std::string &text);
    // The digest of everything fed since construction or the last final_bin;
    // the object then starts over.
    std::string final_bin();

    static std::string encode_bin(const std::string &text);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace toolkit
