// Time-outs where the network stays silent: a network namespace whose
// nftables rules drop the traffic. A connect gets no answer; an established
// connection stops taking data. Name resolution fails at once there too.
//
// The sockets run in a child: this test binary started again inside the
// namespace with ZV_SOCKET_NETNS_CHILD naming the scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Network/Socket.h"
#include "Poller/EventPollerPool.h"
#include "Util/util.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

// One binary plays two roles, chosen by whether this variable is set. In the test role the fixture
// builds a namespace with a drop rule, starts the binary again inside it through child(), and
// compares the key=value lines that come back. In the child role runChild picks a scenario, drives
// sockets on a pool poller and prints what their callbacks reported. The printed keys are the
// contract between the two processes, so a key renamed in a child function must be renamed in the
// test that looks it up.
constexpr const char *kChildEnv = "ZV_SOCKET_NETNS_CHILD";
constexpr uint16_t kSilentPort = 9;
// The nft commands in childSendTimeout spell this port out as 7000, so the two have to change
// together.
constexpr uint16_t kServerPort = 7000;

// --- child side ---

struct Outcome {
    // add() runs in socket callbacks on the poller thread while the main thread polls count(),
    // hence the lock.
    std::mutex mtx;
    std::vector<SockException> results;
    void add(const SockException &err) {
        std::lock_guard<std::mutex> lck(mtx);
        results.push_back(err);
    }
    size_t count() {
        std::lock_guard<std::mutex> lck(mtx);
        return results.size();
    }
    void print() {
        std::lock_guard<std::mutex> lck(mtx);
        printf("calls=%zu\n", results.size());
        if (!results.empty()) {
            // Details come from the first report alone; a duplicate shows up as calls=2.
            printf("code=%d\ntext=%s\n", static_cast<int>(results[0].getErrCode()), results[0].what());
        }
    }
};

// Waits past the moment a second report could come.
void settle(const EventPoller::Ptr &poller, uint64_t ms) {
    std::atomic<bool> done{false};
    // Returning 0 makes the task one-shot. It writes to a local of this frame, so the wait below
    // allows far more time than the delay.
    poller->doDelayTask(ms, [&]() -> uint64_t {
        done = true;
        return 0;
    });
    testsupport::waitFor([&] { return done.load(); }, std::chrono::seconds(10));
}

int childConnect(const std::string &host, uint16_t port) {
    auto poller = EventPollerPool::Instance().getPoller();
    auto sock = Socket::createSocket(poller, true);
    Outcome outcome;
    auto started = getCurrentMillisecond();
    sock->connect(
        host, port, [&](const SockException &err) { outcome.add(err); }, 1.0f);
    testsupport::waitFor([&] { return outcome.count() > 0; }, std::chrono::seconds(10));
    printf("elapsed_ms=%llu\n", static_cast<unsigned long long>(getCurrentMillisecond() - started));
    // 1200 ms is longer than the 1.0 s connect time-out, so a timer left armed would add its
    // second call before the outcome is printed.
    settle(poller, 1200);
    outcome.print();
    printf("fd=%d\n", sock->rawFD());
    return 0;
}

int childSendTimeout() {
    auto poller = EventPollerPool::Instance().getPoller();
    auto server = Socket::createSocket(poller, true);
    std::mutex mtx;
    std::vector<Socket::Ptr> peers;
    server->setOnAccept([&](Socket::Ptr &peer, std::shared_ptr<void> &) {
        peer->setOnRead([](Buffer::Ptr &, struct sockaddr *, int) {});
        peer->setOnErr([](const SockException &) {});
        // Storing the peer keeps the accepted connection open after the callback returns.
        std::lock_guard<std::mutex> lck(mtx);
        peers.push_back(peer);
    });
    if (!server->listen(kServerPort, "127.0.0.1")) {
        printf("listen=fail\n");
        return 1;
    }
    auto client = Socket::createSocket(poller, true);
    Outcome connected;
    client->connect(
        "127.0.0.1", kServerPort, [&](const SockException &err) { connected.add(err); }, 5.0f);
    testsupport::waitFor([&] { return connected.count() > 0; }, std::chrono::seconds(10));
    // A second Outcome keeps the successful connect result out of the error count. The drop rules
    // come after the connect because they would swallow its handshake too.
    Outcome errors;
    client->setOnErr([&](const SockException &err) { errors.add(err); });
    client->setSendTimeOutSecond(1);

    // From now on nothing reaches the server and nothing comes back.
    int rc = system(
        "nft add rule inet zvt out tcp dport 7000 drop && nft add rule inet zvt out tcp sport 7000 drop");
    printf("nft=%d\n", rc);

    auto chunk = std::make_shared<BufferLikeString>(std::string(64 * 1024, 's'));
    int sends = 0;
    // The cap stops the loop after 10000 x 64 KiB, 625 MiB, if the socket never turns busy.
    while (!client->isSocketBusy() && sends < 10000) {
        client->send(chunk);
        ++sends;
    }
    printf("busy=%d\n", client->isSocketBusy() ? 1 : 0);
    // No further send: the time-out is found by the socket itself.
    testsupport::waitFor([&] { return errors.count() > 0; }, std::chrono::seconds(10));
    settle(poller, 1200);
    errors.print();
    printf("alive=%d\n", client->alive() ? 1 : 0);
    return 0;
}

int runChild(const std::string &what) {
    if (what == "connect_timeout") {
        return childConnect("127.0.0.1", kSilentPort);
    }
    if (what == "dns") {
        return childConnect("name.invalid", 80);
    }
    if (what == "send_timeout") {
        return childSendTimeout();
    }
    // An unknown scenario exits with 2, which child() reports as a failed status.
    return 2;
}

// Runs before the tests when started as the child.
const bool g_child = testsupport::runAsChild(kChildEnv, runChild);

// --- test side ---

class SocketNetns : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_NEEDS_ROOT();
        ASSERT_TRUE(testsupport::haveTool("nft", "nftables"));
        m_ns = std::make_unique<testsupport::NetNamespace>("zvso");
        ASSERT_TRUE(m_ns->ok());
        m_ns->setEtcFile("resolv.conf", "nameserver 127.0.0.1\n");
        m_ns->setEtcFile("hosts", "127.0.0.1 localhost\n");
        // Loopback starts down in a new namespace, and the scenarios connect through it.
        ASSERT_TRUE(m_ns->ip("link set lo up"));
        // SYNs to the silent port vanish.
        auto r = m_ns->exec("nft add table inet zvt && "
                            "nft add chain inet zvt out '{ type filter hook output priority 0; }' && "
                            "nft add rule inet zvt out tcp dport " +
                            std::to_string(kSilentPort) + " drop && echo ok");
        // The && chain reaches echo only if each nft command succeeded.
        ASSERT_EQ(r.output, "ok\n") << "nftables set-up failed";
    }

    std::map<std::string, std::string> child(const std::string &what) {
        auto r = m_ns->exec(std::string(kChildEnv) + "=" + what + " " + testsupport::selfExe());
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(r.status, 0) << what << ": " << r.output;
        return testsupport::keyValues(r.output);
    }

    std::unique_ptr<testsupport::NetNamespace> m_ns;
};

TEST_F(SocketNetns, ConnectToASilentPeerTimesOutOnce) {
    auto kv = child("connect_timeout");
    // A key the child never printed reads as an empty string, so the comparison fails.
    EXPECT_EQ(kv["calls"], "1");
    EXPECT_EQ(kv["code"], std::to_string(Err_timeout));
    EXPECT_EQ(kv["text"], "connection timed out");
    EXPECT_EQ(kv["fd"], "-1");
    // The time-out is 1000 ms; 900 leaves room for timer rounding.
    EXPECT_GE(std::stoi(kv["elapsed_ms"]), 900);
}

TEST_F(SocketNetns, SendTimeOutWhenTheTrafficIsDropped) {
    auto kv = child("send_timeout");
    EXPECT_EQ(kv["nft"], "0");
    EXPECT_EQ(kv["busy"], "1");
    EXPECT_EQ(kv["calls"], "1");
    EXPECT_EQ(kv["code"], std::to_string(Err_other));
    EXPECT_EQ(kv["text"], "socket send timeout");
    EXPECT_EQ(kv["alive"], "0");
}

TEST_F(SocketNetns, UnresolvableHostIsANameError) {
    auto kv = child("dns");
    EXPECT_EQ(kv["calls"], "1");
    EXPECT_EQ(kv["code"], std::to_string(Err_dns));
    EXPECT_EQ(kv["fd"], "-1");
}

} // namespace
