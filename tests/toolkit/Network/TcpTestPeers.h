// Clients and sessions shared by the TCP client and server tests: each one
// records what reaches it, for the test thread to wait on.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Server.h"
#include "Network/Session.h"
#include "Network/TcpClient.h"
#include "Network/TcpServer.h"
#include "Poller/EventPollerPool.h"
#include "TestSupport.h"

namespace tcptest {

// What one object saw, safe to read from the test thread.
struct Record {
    std::mutex mtx;
    std::string data;
    std::vector<toolkit::SockException> errors;
    std::vector<toolkit::SockException> connects;

    std::string text() {
        std::lock_guard<std::mutex> lock(mtx);
        return data;
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> lock(mtx);
        return errors.size();
    }
    size_t connectCount() {
        std::lock_guard<std::mutex> lock(mtx);
        return connects.size();
    }
    toolkit::SockException error(size_t i = 0) {
        std::lock_guard<std::mutex> lock(mtx);
        return i < errors.size() ? errors[i] : toolkit::SockException();
    }
    toolkit::SockException connect(size_t i = 0) {
        std::lock_guard<std::mutex> lock(mtx);
        return i < connects.size() ? connects[i] : toolkit::SockException();
    }
};

class TestClient : public toolkit::TcpClient {
public:
    using Ptr = std::shared_ptr<TestClient>;
    using TcpClient::TcpClient;

    std::shared_ptr<Record> rec = std::make_shared<Record>();
    std::string sendOnConnect;
    std::function<void(const toolkit::Buffer::Ptr &)> onData;
    // Runs in onConnect after a success, before sendOnConnect is sent.
    std::function<void()> onConnected;
    ssize_t sendResult = 0;
    std::atomic<int> managerCalls{0};

    void onConnect(const toolkit::SockException &ex) override {
        {
            std::lock_guard<std::mutex> lock(rec->mtx);
            rec->connects.push_back(ex);
        }
        if (!ex && onConnected) {
            onConnected();
        }
        if (!ex && !sendOnConnect.empty()) {
            sendResult = send(sendOnConnect);
        }
    }
    void onRecv(const toolkit::Buffer::Ptr &buf) override {
        if (onData) {
            onData(buf);
        }
        std::lock_guard<std::mutex> lock(rec->mtx);
        rec->data.append(buf->data(), buf->size());
    }
    void onManager() override { ++managerCalls; }
    void onError(const toolkit::SockException &ex) override {
        std::lock_guard<std::mutex> lock(rec->mtx);
        rec->errors.push_back(ex);
    }
};

// Runs task on the object's poller and waits for it.
template <typename T> void onPoller(const std::shared_ptr<T> &obj, const std::function<void()> &task) {
    obj->getPoller()->sync(task);
}

// Makes a client on a pool poller and connects it from that poller.
template <typename Client = TestClient>
std::shared_ptr<Client> connectClient(const std::string &host, uint16_t port,
                                      const std::string &sendOnConnect = "", float timeout = 5) {
    auto client = std::make_shared<Client>();
    client->sendOnConnect = sendOnConnect;
    onPoller(client, [&] { client->startConnect(host, port, timeout); });
    return client;
}

// Releases the object on its poller thread, where it lives.
template <typename T> void release(std::shared_ptr<T> &obj) {
    if (!obj) {
        return;
    }
    auto poller = obj->getPoller();
    poller->sync([&] { obj.reset(); });
}

} // namespace tcptest
