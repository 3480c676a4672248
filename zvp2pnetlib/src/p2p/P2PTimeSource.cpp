/*
 * Adapts one event poller to the time-source interface: delayed tasks go to that poller, while
 * clock reads use toolkit's global millisecond counter.
 */
#include "p2p/P2PTimeSource.h"

#include "Util/util.h"

namespace p2sp {

namespace {

class PollerTimeSource final : public P2PTimeSource {
public:
    explicit PollerTimeSource(toolkit::EventPoller::Ptr poller) : m_poller(std::move(poller)) {}
    uint64_t now() override { return toolkit::getCurrentMillisecond(); }
    DelayTask::Ptr doDelayTask(uint64_t delay_ms, std::function<uint64_t()> task) override {
        return m_poller->doDelayTask(delay_ms, std::move(task));
    }

private:
    // Shared ownership keeps the poller object alive as long as this source.
    toolkit::EventPoller::Ptr m_poller;
};

} // namespace

P2PTimeSource::Ptr pollerTimeSource(const toolkit::EventPoller::Ptr &poller) {
    // Checked here because doDelayTask dereferences the poller unconditionally.
    if (!poller) {
        return nullptr;
    }
    return std::make_shared<PollerTimeSource>(poller);
}

} // namespace p2sp
