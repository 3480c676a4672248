#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interface/Config.h"

// Readers on other threads see the cloud server's host and port of one update,
// never a host of one with the port of another.
TEST(Config, ServerAddressIsReadAsOnePair) {
    auto &config = p2sp::Config::Instance();
    config.setServer("h0", 0);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                auto server = config.server();
                if (server.host != "h" + std::to_string(server.port)) {
                    ++torn;
                }
            }
        });
    }
    for (int port = 1; port <= 20000; ++port) {
        config.setServer("h" + std::to_string(port), port);
    }
    stop = true;
    for (auto &reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(config.serverHost(), "h20000");
    EXPECT_EQ(config.serverPort(), 20000);
    EXPECT_EQ(config.appName(), "zvAgent");
}
