// Picks, per agent, the link over which the local proxy forwards requests.
//
// The decision holds weak references to the offered link objects, one slot
// per link type, and re-evaluates them when a link is offered or withdrawn
// and on a timer every bw_samples_time ms. Local and DDNS links win whenever
// offered; P2P and the relay tunnel are taken while their figures show no
// congestion and the choice does not move to them too often; the relay link
// is the fallback.
//
// Threading: everything but the readers runs on the clock's poller;
// addLink, removeLink, updateParam and netWorkChange only post. getLinkType,
// selectLinkType and isLiveLink may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Http/Parser.h"
#include "api/ApiHttpRequest.h"
#include "api/HttpNetStatus.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/LinkClock.h"
#include "linkdecision/LinkDecisionHost.h"
#include "linkdecision/LinkDecisionParam.h"
#include "linkdecision/LinkInterface.h"

namespace ZVN {

class LinkDecision : public std::enable_shared_from_this<LinkDecision> {
public:
    using Ptr = std::shared_ptr<LinkDecision>;
    using LinkChangeCallback = std::function<void(ZVLINKTYPE, unsigned int)>;
    // Sends one congestion report of the relay link; the default goes
    // through the cloud client.
    using CongestionReporter =
        std::function<void(const std::string &host, bool https, HttpNetStatus &status)>;

    void init(std::weak_ptr<LinkDecisionHost> context, ApiHttpRequest::Ptr api,
              toolkit::EventPoller::Ptr poller, LinkDecisionParam &param, LinkChangeCallback callback);
    void init(std::weak_ptr<LinkDecisionHost> context, ApiHttpRequest::Ptr api, LinkClock::Ptr clock,
              LinkDecisionParam &param, LinkChangeCallback callback);

    void addLink(std::shared_ptr<LinkInterface> link);
    void removeLink(ZVLINKTYPE type);
    void removeLink(const std::shared_ptr<LinkInterface> &link);

    ZVLINKTYPE getLinkType() const { return m_link_type.load(); }
    // The same value; the request is not consulted.
    ZVLINKTYPE selectLinkType(const std::shared_ptr<p2sp::Parser> &) const { return getLinkType(); }
    bool isLiveLink(ZVLINKTYPE type) const;

    // Applied on the poller. A period under 500 ms, a congestion count of 0
    // or a record count below it are refused: those values stay as they were.
    void updateParam(const LinkDecisionParam &param);
    // Forgets the P2P samples and the switch times (on the poller).
    void netWorkChange();
    // Ends the timer at its next run; later offers and withdrawals are ignored.
    void release();

    void setCongestionReporter(CongestionReporter reporter);
    // The thresholds in force; read on the poller.
    const LinkDecisionParam &getParam() const { return m_param; }

private:
    // Calls fn with the slot of link type 1 to 5; false for any other type.
    template <typename Self, typename Fn> static bool withSlot(Self &self, ZVLINKTYPE type, Fn &&fn);
    void doAddLink(const std::shared_ptr<LinkInterface> &link);
    void doRemoveLink(ZVLINKTYPE type);
    void post(std::function<void(LinkDecision &)> task);
    void updateBestLink(bool sample);
    bool congestionRecord(bool congested, std::deque<bool> &records);
    bool checkDisable(LinkInterface &link);
    bool checkXquicLinkStatus(bool sample, const std::shared_ptr<XQuicLinkInterface> &link);
    bool checkPGLinkStatus(bool sample, const std::shared_ptr<PgLinkInterface> &link);
    void checkZVLinkStatus(bool sample, const std::shared_ptr<ZVLinkInterface> &link);
    bool isFreqSwitchLimit(bool sample);
    // Keeps the previous value of each refused threshold.
    static LinkDecisionParam accepted(const LinkDecisionParam &param, const LinkDecisionParam &previous);

    LinkChangeCallback m_link_change_callback;
    std::atomic<bool> m_running{false};
    std::atomic<ZVLINKTYPE> m_link_type{ZVLINK_NONE};
    LinkClock::Ptr m_clock;
    LinkDecisionParam m_param;
    mutable std::mutex m_slots_mutex; // the five slots, read from any thread
    std::weak_ptr<ZVLinkInterface> m_zvlink;
    std::weak_ptr<PgLinkInterface> m_pg_link;
    std::weak_ptr<XQuicLinkInterface> m_xquic_link;
    std::weak_ptr<LocalLinkInterface> m_local_link;
    std::weak_ptr<DDNSLinkInterface> m_ddns_link;
    std::weak_ptr<LinkDecisionHost> m_context;
    ApiHttpRequest::Ptr m_api_request;
    CongestionReporter m_reporter;
    std::deque<bool> m_pg_congestion_records;
    std::deque<bool> m_p2p_congestion_records;
    std::deque<uint64_t> m_switch_records;
    bool m_high_freq_switch = false;
    int64_t m_relay_read_ms = 0; // the last read of the relay totals
};

} // namespace ZVN
