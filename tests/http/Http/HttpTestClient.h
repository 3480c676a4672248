// Runs HTTP requests of the client under test on its poller and waits for
// their outcome with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Http/HttpRequester.h"

namespace httptest {

struct Outcome {
    toolkit::SockException ex;
    std::string status;
    std::string body;
    p2sp::StrCaseMap headers;
    bool done = false;
    // What sendRequest threw, if it threw.
    std::string thrown;
};

// Releases a client on its own poller, so it never dies under a callback,
// and waits until that has happened.
template <typename T> void releaseOnPoller(std::shared_ptr<T> &client) {
    if (client) {
        auto poller = client->getPoller();
        std::promise<void> released;
        auto future = released.get_future();
        poller->async(
            [c = std::move(client), &released]() mutable {
                c.reset();
                released.set_value();
            },
            false);
        client = nullptr;
        future.wait();
    }
}

// Sets the requester up with configure and starts it on its poller.
inline Outcome request(const p2sp::HttpRequester::Ptr &req, const std::string &url,
                       const std::function<void(p2sp::HttpRequester &)> &configure = nullptr,
                       float timeout_sec = 10, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    req->getPoller()->async([=]() {
        try {
            if (configure) {
                configure(*req);
            }
            req->startRequester(
                url,
                [promise](const toolkit::SockException &ex, const p2sp::Parser &res) {
                    Outcome o;
                    o.ex = ex;
                    o.status = res.status();
                    o.body = res.content();
                    o.headers = res.getHeader();
                    o.done = true;
                    promise->set_value(std::move(o));
                },
                timeout_sec);
        } catch (std::exception &e) {
            Outcome o;
            o.thrown = e.what();
            promise->set_value(std::move(o));
        }
    });
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "no result for " << url;
        return Outcome();
    }
    return future.get();
}

// Runs fn on the requester's poller and waits for it.
template <typename Fn> auto onPoller(const p2sp::HttpRequester::Ptr &req, Fn fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto future = task.get_future();
    req->getPoller()->async([&task]() { task(); });
    return future.get();
}

} // namespace httptest
