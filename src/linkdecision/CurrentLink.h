// The current link, as the proxy asks for it on every new request.
//
// This small object answers with the link that its owner sets; the ranking
// of live links by their measured quality replaces it. Any thread.
#pragma once

#include <atomic>
#include <memory>

#include "Http/Parser.h"
#include "interface/ZVLinkType.h"

namespace ZVN {

class CurrentLink {
public:
    using Ptr = std::shared_ptr<CurrentLink>;

    ZVLINKTYPE getLinkType() const { return m_link_type.load(); }
    // The same value; the request is not consulted.
    ZVLINKTYPE selectLinkType(const std::shared_ptr<p2sp::Parser> &) const { return getLinkType(); }
    // Whether link type 1 to 5 has been offered and not withdrawn.
    bool isLiveLink(ZVLINKTYPE type) const {
        return type >= ZVLINK_LOCAL && type <= ZVLINK_PG_TUNNEL && (m_live.load() & (1u << type));
    }

    void setLinkType(ZVLINKTYPE type) { m_link_type = type; }
    void setLive(ZVLINKTYPE type, bool live) {
        if (type < ZVLINK_LOCAL || type > ZVLINK_PG_TUNNEL) {
            return;
        }
        if (live) {
            m_live |= (1u << type);
        } else {
            m_live &= ~(1u << type);
        }
    }

private:
    std::atomic<ZVLINKTYPE> m_link_type{ZVLINK_NONE};
    std::atomic<unsigned> m_live{0};
};

} // namespace ZVN
