// Unguessable, unique ids for the cookies a server hands out.
#pragma once

#include <string>
#include <unordered_set>

namespace p2sp {

// Not locked: the owner serialises every call (the cookie manager's mutex).
class RandStrGenerator {
public:
    // An id not handed out before or released since: 32 lower-case
    // hexadecimal digits holding 128 bits from the system's cryptographic
    // generator, so a client cannot guess another client's session.
    std::string obtain();
    // Frees the id for reuse; nothing happens for an unknown id.
    void release(const std::string &id);

private:
    std::string obtain_l();

    std::unordered_set<std::string> m_ids;
};

} // namespace p2sp
