/*
 * Chooses the link the proxy should use and reports each change of choice through a callback.
 * Added and removed links and the sampling timer lead to updateBestLink(), which walks the links
 * in order of preference and asks the check methods whether a P2P or tunnel link is fit. Only the
 * timer passes sample=true, and only then do the congestion windows and relay counters advance.
 * Calls from outside are queued with post(), so init() must come first. The slots have a lock of
 * their own because isLiveLink() reads them directly, without the queue.
 */
#include "linkdecision/LinkDecision.h"

#include <iomanip>
#include <sstream>

#include "Util/SpdLogStream.h"
#include "statistics/QosStatistics.h"
#include "statistics/StatisticsManager.h"

namespace ZVN {

namespace {

// Five minutes: isFreqSwitchLimit() counts the recorded switches younger than this.
constexpr uint64_t kSwitchWindowMs = 300000;
constexpr int kMinSamplesTimeMs = 500;

std::string figure(const char *name, const std::string &value, const char *unit) {
    std::ostringstream out;
    out << std::left << std::setw(20) << name << " : " << std::right << std::setw(6) << value << " " << unit;
    return out.str();
}

std::string figure(const char *name, int64_t value, const char *unit) {
    return figure(name, std::to_string(value), unit);
}

} // namespace

// Refuses bad values group by group and keeps the rest of param. The two congestion counts are
// kept or replaced together because they depend on each other: a count of 5 within a window of 3
// records could never be reached, so both go back to their previous values.
LinkDecisionParam LinkDecision::accepted(const LinkDecisionParam &param, const LinkDecisionParam &previous) {
    LinkDecisionParam result = param;
    if (param.bw_samples_time < kMinSamplesTimeMs) {
        ErrorL << "LinkDecision refused bw_samples_time=" << param.bw_samples_time << "ms, keeps "
               << previous.bw_samples_time << "ms";
        result.bw_samples_time = previous.bw_samples_time;
    }
    if (param.congestion_count <= 0 || param.max_record_count < param.congestion_count) {
        ErrorL << "LinkDecision refused congestion_count=" << param.congestion_count
               << " max_record_count=" << param.max_record_count << ", keeps " << previous.congestion_count
               << " " << previous.max_record_count;
        result.congestion_count = previous.congestion_count;
        result.max_record_count = previous.max_record_count;
    }
    return result;
}

void LinkDecision::init(std::weak_ptr<LinkDecisionHost> context, ApiHttpRequest::Ptr api,
                        toolkit::EventPoller::Ptr poller, LinkDecisionParam &param,
                        LinkChangeCallback callback) {
    init(std::move(context), std::move(api), std::make_shared<PollerLinkClock>(std::move(poller)), param,
         std::move(callback));
}

void LinkDecision::init(std::weak_ptr<LinkDecisionHost> context, ApiHttpRequest::Ptr api,
                        LinkClock::Ptr clock, LinkDecisionParam &param, LinkChangeCallback callback) {
    // The object must already be owned by a shared_ptr here, or shared_from_this() throws.
    std::weak_ptr<LinkDecision> weak = shared_from_this();
    m_running = true;
    m_api_request = std::move(api);
    m_clock = std::move(clock);
    m_param = accepted(param, LinkDecisionParam());
    m_link_change_callback = std::move(callback);
    m_context = std::move(context);
    m_link_type = ZVLINK_NONE;
    m_relay_read_ms = m_clock->nowMs();
    // Started last, because the first tick may run on another thread and needs the fields above.
    // The weak pointer keeps the timer from holding the object alive. The period is read again on
    // each tick, so a changed bw_samples_time counts from the tick after the pending one.
    m_clock->delay(m_param.bw_samples_time, [weak]() -> uint64_t {
        auto self = weak.lock();
        if (!self || !self->m_running) {
            return 0;
        }
        self->updateBestLink(true);
        return self->m_param.bw_samples_time;
    });
    InfoL << "LinkDecision::init " << m_param.toString();
}

// Queues a task for the clock to run. Calls before init() or after release() are dropped without
// notice. m_running is tested again when the task runs, since release() may have come in between.
void LinkDecision::post(std::function<void(LinkDecision &)> task) {
    if (!m_running || !m_clock) {
        return;
    }
    std::weak_ptr<LinkDecision> weak = shared_from_this();
    m_clock->post([weak, task = std::move(task)]() {
        auto self = weak.lock();
        if (self && self->m_running) {
            task(*self);
        }
    });
}

void LinkDecision::addLink(std::shared_ptr<LinkInterface> link) {
    if (!link) {
        return;
    }
    InfoL << "LinkDecision::addLink linkType=" << link->getLinkType();
    // The task holds the link strongly until it has run; after that the slot has only a weak
    // pointer and the link's owner decides how long it lives.
    post([link](LinkDecision &self) { self.doAddLink(link); });
}

void LinkDecision::removeLink(ZVLINKTYPE type) {
    post([type](LinkDecision &self) { self.doRemoveLink(type); });
}

void LinkDecision::removeLink(const std::shared_ptr<LinkInterface> &link) {
    if (!link) {
        return;
    }
    // Only the type is passed on: whatever link is in that slot when the task runs is the one
    // removed.
    removeLink(link->getLinkType());
    InfoL << "LinkDecision::removeLink linkType=" << link->getLinkType();
}

// Maps a link type to its weak slot and returns what fn returns, or false for a type without a
// slot. Callers hold m_slots_mutex. Self is a template parameter so that the const isLiveLink()
// gets const slots from the same switch.
template <typename Self, typename Fn> bool LinkDecision::withSlot(Self &self, ZVLINKTYPE type, Fn &&fn) {
    switch (type) {
    case ZVLINK_LOCAL:
        return fn(self.m_local_link);
    case ZVLINK_RELAY:
        return fn(self.m_zvlink);
    case ZVLINK_DDNS:
        return fn(self.m_ddns_link);
    case ZVLINK_P2P:
        return fn(self.m_xquic_link);
    case ZVLINK_PG_TUNNEL:
        return fn(self.m_pg_link);
    default:
        return false;
    }
}

void LinkDecision::doAddLink(const std::shared_ptr<LinkInterface> &link) {
    InfoL << "LinkDecision::doAddLink linkType=" << link->getLinkType();
    {
        std::lock_guard<std::mutex> lock(m_slots_mutex);
        withSlot(*this, link->getLinkType(), [&link](auto &slot) {
            using Link = typename std::decay_t<decltype(slot)>::element_type;
            // The cast goes to the slot's own interface. A link that reports a type but does not
            // implement that interface gives null and leaves the slot empty.
            slot = std::dynamic_pointer_cast<Link>(link);
            return true;
        });
    }
    // Called after the lock's scope has ended, because updateBestLink() takes the same mutex.
    updateBestLink(false);
}

void LinkDecision::doRemoveLink(ZVLINKTYPE type) {
    WarnL << "LinkDecision::doRemoveLink linkType=" << type;
    // Stays true for a type outside the five slots, which removes nothing but still has the choice
    // made again. A slot that was already empty or expired turns it false.
    bool reevaluate = true;
    {
        std::lock_guard<std::mutex> lock(m_slots_mutex);
        if (type >= ZVLINK_LOCAL && type <= ZVLINK_PG_TUNNEL) {
            reevaluate = withSlot(*this, type, [](auto &slot) {
                if (slot.expired()) {
                    return false;
                }
                slot.reset();
                return true;
            });
        }
    }
    if (reevaluate) {
        updateBestLink(false);
    }
}

// A link counts as live as long as its object exists, also while it is disabled for congestion.
bool LinkDecision::isLiveLink(ZVLINKTYPE type) const {
    std::lock_guard<std::mutex> lock(m_slots_mutex);
    return withSlot(*this, type, [](const auto &slot) { return !slot.expired(); });
}

// Checked against the values in force when the task runs, so of several queued updates each builds
// on the one before it.
void LinkDecision::updateParam(const LinkDecisionParam &param) {
    post([param](LinkDecision &self) {
        self.m_param = accepted(param, self.m_param);
        InfoL << "LinkDecision::updateParam " << self.m_param.toString();
    });
}

// Old measurements say nothing about the new network. m_high_freq_switch is not touched here, but
// with no records left the next isFreqSwitchLimit() finds no recent switch and lifts it.
void LinkDecision::netWorkChange() {
    post([](LinkDecision &self) {
        self.m_p2p_congestion_records.clear();
        self.m_switch_records.clear();
    });
}

// Only lowers the flag and does not wait. Queued tasks then do nothing, and the timer ends at its
// next tick by returning 0.
void LinkDecision::release() {
    m_running = false;
}

void LinkDecision::setCongestionReporter(CongestionReporter reporter) {
    post([reporter = std::move(reporter)](LinkDecision &self) { self.m_reporter = reporter; });
}

void LinkDecision::updateBestLink(bool sample) {
    auto context = m_context.lock();
    if (!context) {
        return;
    }
    unsigned int port = static_cast<unsigned int>(context->getProxyPort());
    std::shared_ptr<ZVLinkInterface> relay;
    std::shared_ptr<PgLinkInterface> tunnel;
    std::shared_ptr<XQuicLinkInterface> p2p;
    std::shared_ptr<LocalLinkInterface> local;
    std::shared_ptr<DDNSLinkInterface> ddns;
    {
        // Strong pointers are taken under the lock and used after it, so the links stay alive
        // through this evaluation and no link method, host method or callback runs with the mutex
        // held.
        std::lock_guard<std::mutex> lock(m_slots_mutex);
        relay = m_zvlink.lock();
        tunnel = m_pg_link.lock();
        p2p = m_xquic_link.lock();
        local = m_local_link.lock();
        ddns = m_ddns_link.lock();
    }

    ZVLINKTYPE candidate = ZVLINK_NONE;
    bool limited = false;
    // The first fit link wins: local, DDNS, P2P if the host's strategy is 1, tunnel, relay. The
    // order also decides which checks run: a link behind the winner is not sampled on this tick,
    // so its congestion window stands still.
    if (local) {
        candidate = ZVLINK_LOCAL;
    } else if (ddns) {
        candidate = ZVLINK_DDNS;
    } else if (context->getP2PLinkStrategy() == 1 && p2p && checkXquicLinkStatus(sample, p2p)) {
        candidate = ZVLINK_P2P;
        limited = true;
    } else if (tunnel && checkPGLinkStatus(sample, tunnel)) {
        candidate = ZVLINK_PG_TUNNEL;
        port = tunnel->getListenPort();
        limited = true;
    } else if (relay) {
        checkZVLinkStatus(sample, relay);
        candidate = ZVLINK_RELAY;
    }

    // Only a move to P2P or the tunnel is limited, not staying there. The comparison must come
    // before isFreqSwitchLimit(), which records a switch attempt as a side effect when sample is
    // false.
    if (limited && candidate != m_link_type.load() && isFreqSwitchLimit(sample)) {
        WarnL << "选择P2P Link: " << 1;
        checkZVLinkStatus(sample, relay);
        candidate = ZVLINK_RELAY;
    }
    // The relay totals cover one period only when they are cleared on every
    // tick, also while another link is current.
    if (sample && relay && candidate != ZVLINK_RELAY) {
        relay->getRecvTotal();
        relay->getSendTotal();
        m_relay_read_ms = m_clock->nowMs();
    }
    // The tunnel's port goes with the tunnel only; any other link is reached
    // through the proxy.
    if (candidate != ZVLINK_PG_TUNNEL) {
        port = static_cast<unsigned int>(context->getProxyPort());
    }

    auto old = m_link_type.load();
    if (candidate != old) {
        WarnL << "链路切换 原链路：" << old << " 新链路：" << candidate;
        // Stored before the callback, so that code called from it already sees the new type. The
        // callback fires on a change of type; a new port alone does not trigger it.
        m_link_type = candidate;
        if (m_link_change_callback) {
            m_link_change_callback(candidate, port);
        }
    }
}

// Adds one result to a sliding window and tells whether it now holds enough congested entries.
// With congestion_count 3 and max_record_count 5, the results yes, no, yes, no, yes give true on
// the fifth call. The entries need not be consecutive.
bool LinkDecision::congestionRecord(bool congested, std::deque<bool> &records) {
    const int cc = m_param.congestion_count;
    const int mrc = m_param.max_record_count;
    if (cc <= 0 || mrc <= 0 || mrc < cc) {
        ErrorL << "参数错误 congestion_count=" << cc << " max_record_count=" << mrc;
        return false;
    }
    records.push_back(congested);
    while (records.size() > static_cast<size_t>(mrc)) {
        records.pop_front();
    }
    if (records.size() < static_cast<size_t>(cc)) {
        InfoL << m_link_type.load() << " checkLinkStatus 历史记录不足=" << records.size();
        return false;
    }
    int count = 0;
    for (bool entry : records) {
        count += entry ? 1 : 0;
    }
    InfoL << m_link_type.load() << " checkLinkStatus 拥塞次数=" << count << " 记录次数=" << records.size();
    if (count >= cc) {
        // Starting from an empty window, the next true needs at least congestion_count new
        // samples.
        records.clear();
        return true;
    }
    return false;
}

// True when the link may be used. A disabled link is enabled again here once its time is over; no
// timer does it, so the change happens at the next evaluation that reaches this link.
bool LinkDecision::checkDisable(LinkInterface &link) {
    if (!link.getDisableState()) {
        return true;
    }
    auto ts = link.getDisableTs();
    // The pause must be exceeded: disabled at 1000 with disable_tm 60000, the link is still
    // refused at 61000 and returns at 61001. A time stamp of 0 never runs out here.
    if (ts == 0 || m_clock->nowMs() - ts <= m_param.disable_tm) {
        return false;
    }
    link.setDisableState(false);
    link.setDisableTs(0);
    InfoL << "checkPGLinkStatus 禁用状态解除";
    return true;
}

bool LinkDecision::checkXquicLinkStatus(bool sample, const std::shared_ptr<XQuicLinkInterface> &link) {
    if (!link) {
        return false;
    }
    auto stats = link->getConStatus();
    WarnL << figure("switch frequency", m_high_freq_switch ? "high" : "normal", "");
    WarnL << figure("state", link->getDisableState() ? "true" : "false", "");
    if (link->getDisableState()) {
        WarnL << figure("Diff", m_clock->nowMs() - link->getDisableTs(), "MS");
    }
    WarnL << figure("rtt", stats.rtt, "ms");
    WarnL << figure("local_send_bitrate", stats.local_send_bitrate, "kbps");
    WarnL << figure("local_recv_bitrate", stats.local_recv_bitrate, "kbps");
    WarnL << figure("local_send_queue", stats.local_send_queue, "%");
    WarnL << figure("peer_send_bitrate", stats.peer_send_bitrate, "kbps");
    WarnL << figure("peer_recv_bitrate", stats.peer_recv_bitrate, "kbps");
    WarnL << figure("peer_send_queue", stats.peer_send_queue, "%");
    // lowest_bw is in bytes per second and 1 kbps is 125 bytes per second, so 125000 is shown as
    // 1000 kbps.
    WarnL << figure("lowest_bw", m_param.lowest_bw / 125, "kbps");
    WarnL << figure("usage_percentage", static_cast<int64_t>(m_param.buffer_usage_percentage), "%");

    if (!checkDisable(*link)) {
        return false;
    }
    // Evaluations caused by an added or removed link leave the window alone, which keeps it at no
    // more than one entry per tick.
    if (!sample) {
        return true;
    }
    const double full = m_param.buffer_usage_percentage;
    const uint64_t lowest = static_cast<uint64_t>(m_param.lowest_bw);
    // Queue and rate must be bad on the same side: a full queue that still drains fast is no
    // congestion, nor is a low rate with little waiting. The rates are in kbps and are multiplied
    // by 125 to match lowest_bw.
    bool congested = (full <= stats.local_send_queue && uint64_t(stats.local_send_bitrate) * 125 < lowest) ||
                     (full <= stats.peer_send_queue && uint64_t(stats.peer_send_bitrate) * 125 < lowest);
    if (!congestionRecord(congested, m_p2p_congestion_records)) {
        return true;
    }
    // Both values are set together, because checkDisable() needs the time stamp to end the pause.
    link->setDisableState(true);
    link->setDisableTs(m_clock->nowMs());
    WarnL << "congestion_close_tunnel:" << m_param.congestion_close_tunnel;
    InfoL << "checkPGLinkStatus  带宽不足，触发禁用状态";
    if (auto context = m_context.lock()) {
        context->p2pTransportCongestion(true);
    }
    return false;
}

bool LinkDecision::checkPGLinkStatus(bool sample, const std::shared_ptr<PgLinkInterface> &link) {
    if (!link) {
        return false;
    }
    if (!checkDisable(*link)) {
        return false;
    }
    if (!sample) {
        return true;
    }
    const double full = m_param.buffer_usage_percentage;
    const uint64_t lowest = static_cast<uint64_t>(m_param.lowest_bw);
    // Read once, before the link is stopped or disabled below, so the report carries the figures
    // that led to the decision.
    const uint32_t local_use = link->getLocalSendBufUsageRate();
    const uint32_t peer_use = link->getPeerSendBufUsageRate();
    const uint32_t send_bw = link->getSendBW();
    const uint32_t recv_bw = link->getRecvBW();
    // Unlike the P2P test, one full buffer on either side is enough, but both directions must be
    // slow. The rates are compared with lowest_bw without conversion.
    bool congested = (local_use >= full || peer_use >= full) && send_bw < lowest && recv_bw < lowest;
    if (!congestionRecord(congested, m_pg_congestion_records)) {
        return true;
    }
    // Either the link is told to stop and given the length of the pause, or it is only marked here
    // and checkDisable() ends the pause.
    if (m_param.congestion_close_tunnel != 0) {
        link->congestionToStop(static_cast<unsigned int>(m_param.disable_tm));
    } else {
        link->setDisableState(true);
        link->setDisableTs(m_clock->nowMs());
    }
    if (auto context = m_context.lock()) {
        // A start type other than 0 hands the figures to the host; with 0 they go out as a
        // statistics record instead.
        if (context->getP2PStartType() != 0) {
            context->pgTransportCongestion(static_cast<int>(send_bw), static_cast<int>(recv_bw),
                                           static_cast<int>(local_use), static_cast<int>(peer_use));
        } else {
            p2sp::QosLinkStatusStatistics record(link->getPeerId());
            record.m_send_bw = send_bw;
            record.m_recv_bw = recv_bw;
            record.m_l_send_rate = local_use;
            record.m_p_send_rate = peer_use;
            record.m_ptype = 1;
            record.m_status = 2;
            p2sp::StatisticsManager::getInstance().sendLinkStatusInfo(record);
        }
    }
    WarnL << "congestion_close_tunnel:" << m_param.congestion_close_tunnel;
    InfoL << "checkPGLinkStatus  带宽不足，触发禁用状态";
    return false;
}

// Measures the relay's throughput and reports lasting slowness. It never rejects the relay, which
// is the last choice in updateBestLink().
void LinkDecision::checkZVLinkStatus(bool sample, const std::shared_ptr<ZVLinkInterface> &link) {
    if (!link || !sample) {
        return;
    }
    // Rates per second over the time since the previous read; each read
    // clears the totals.
    const int64_t now = m_clock->nowMs();
    int64_t elapsed = m_relay_read_ms ? now - m_relay_read_ms : m_param.bw_samples_time;
    m_relay_read_ms = now;
    // Two reads in the same millisecond would divide by zero, so the nominal period stands in.
    if (elapsed <= 0) {
        elapsed = m_param.bw_samples_time;
    }
    const uint64_t recv = link->getRecvTotal();
    const uint64_t sent = link->getSendTotal();
    // A total of 60000 over 2000 ms gives 30000 per second.
    const uint64_t recv_rate = recv * 1000 / static_cast<uint64_t>(elapsed);
    const uint64_t sent_rate = sent * 1000 / static_cast<uint64_t>(elapsed);
    const uint64_t lowest = static_cast<uint64_t>(m_param.lowest_bw);
    HttpNetStatus status;
    bool low = false;
    // A direction without traffic is idle, not slow, and is not counted.
    if (recv != 0 && recv_rate < lowest) {
        ++link->m_low_rate_count;
        status.recvStatus = 1;
        status.recvTotal = static_cast<int32_t>(recv);
        status.recvRate = static_cast<int32_t>(recv_rate);
        low = true;
    }
    if (sent != 0 && sent_rate < lowest) {
        ++link->m_low_rate_count;
        status.sendStatus = 1;
        status.sendTotal = static_cast<int32_t>(sent);
        status.sendRate = static_cast<int32_t>(sent_rate);
        low = true;
    }
    if (!low) {
        link->m_low_rate_count = 0;
    }
    // Each slow direction adds one, and a tick without a slow direction resets the count. With
    // congestion_count 5, both directions slow pass the limit on the third tick (2, 4, 6), a
    // single one on the sixth.
    if (link->m_low_rate_count <= static_cast<uint64_t>(m_param.congestion_count)) {
        return;
    }
    if (auto context = m_context.lock()) {
        const int node_change_cnt = context->getZvlinkNodeChangeCnt();
        // At most one report goes out for each value of the node change count, so a relay that
        // stays slow is not reported again until the node changes.
        if (node_change_cnt != link->m_reported_node_change_cnt) {
            const std::string host = context->getRelayHost();
            if (host.empty()) {
                WarnL << " Congestion Report fail: no relay host";
            } else {
                WarnL << " nodeChangeCnt " << node_change_cnt
                      << " zvlink_node_change_cnt:" << link->m_reported_node_change_cnt;
                // A reporter that has been set takes the place of the API request.
                if (m_reporter) {
                    m_reporter(host, true, status);
                } else if (m_api_request) {
                    m_api_request->reportCongestion(host, true, status, [](const ApiResult &result) {
                        if (result.getCode() != API_SUCCESS) {
                            WarnL << " Congestion Report fail: " << result.getMessage();
                        } else {
                            WarnL << " Congestion Report success ";
                        }
                    });
                }
                // Noted without waiting for the outcome, which is only logged. A missing host
                // skips this line, so the report is tried again later.
                link->m_reported_node_change_cnt = node_change_cnt;
            }
        }
    }
    // Counting starts over whether or not a report was sent.
    link->m_low_rate_count = 0;
}

// True when a move to P2P or the tunnel must be held back. Switches at 0, 60 and 120 seconds find
// 0, 1 and 2 earlier ones in the window, so the third is refused. The count is taken before the
// present attempt is recorded.
bool LinkDecision::isFreqSwitchLimit(bool sample) {
    const uint64_t now = static_cast<uint64_t>(m_clock->nowMs());
    int recent = 0;
    for (auto t : m_switch_records) {
        InfoL << "Switch Record Time:" << t << " now -t = " << (now - t);
        if (now - t < kSwitchWindowMs) {
            ++recent;
        }
    }
    // The timer can lift the limit but neither imposes it nor records an attempt; otherwise its
    // regular ticks would keep the window filled.
    if (sample) {
        if (!m_high_freq_switch) {
            return false;
        }
        if (recent > 0) {
            return true;
        }
        m_high_freq_switch = false;
        WarnL << "Timer Call Enable P2P Switch";
        return false;
    }
    const bool before = m_high_freq_switch;
    if (m_high_freq_switch && recent == 0) {
        m_high_freq_switch = false;
        WarnL << "Enable P2P Switch";
    } else if (!m_high_freq_switch && recent > 1) {
        m_high_freq_switch = true;
        WarnL << "High Freq Switch, Disable Switch";
    }
    // Refused attempts are recorded too, so repeated tries prolong the limit. Two entries are
    // enough, as the limit starts at two recent switches.
    m_switch_records.push_back(now);
    while (m_switch_records.size() > 2) {
        m_switch_records.pop_front();
    }
    WarnL << "检测前:" << (before ? "高频" : "正常") << " 当前5分钟内的切换次数:" << recent
          << " 检测是否高频: " << (m_high_freq_switch ? "高频" : "正常");
    return m_high_freq_switch;
}

} // namespace ZVN
