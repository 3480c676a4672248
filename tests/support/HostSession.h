// One agent host process under test: started with its standard streams on
// pipes, fed request lines, its output split into messages.
#pragma once

#include "PipedProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

namespace agenthosttest {

// The messages of one output stream: each must be one line followed by an
// empty line; anything else (a torn or unterminated message) fails the test.
inline std::vector<std::string> messages(const std::string &stream) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t end = stream.find("\n\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated message at byte " << pos << ": " << stream.substr(pos, 200);
            break;
        }
        std::string line = stream.substr(pos, end - pos);
        if (line.find('\n') != std::string::npos || line.empty()) {
            ADD_FAILURE() << "torn message at byte " << pos << ": " << line.substr(0, 200);
        }
        out.push_back(line);
        pos = end + 2;
    }
    return out;
}

// The messages of one type ("reply", "event") among the whole messages that
// arrived so far; a message still arriving is left for later.
inline std::vector<std::string> messagesOfType(const std::string &stream, const char *type) {
    std::vector<std::string> out;
    for (size_t pos = 0, end; (end = stream.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
        std::string line = stream.substr(pos, end - pos);
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (reader->parse(line.data(), line.data() + line.size(), &v, nullptr) && v.isObject() &&
            v["type"] == type) {
            out.push_back(line);
        }
    }
    return out;
}

inline std::vector<std::string> replies(const std::string &stream) {
    return messagesOfType(stream, "reply");
}

inline Json::Value parse(const std::string &text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << ": " << text;
    return v;
}

// A request line (no line feed) for a command with params given as JSON text.
inline std::string request(const std::string &command, const std::string &params = "") {
    std::string r = R"({"type":"request","command":")" + command + "\"";
    if (!params.empty()) {
        r += ",\"params\":" + params;
    }
    return r + "}";
}

class HostSession {
public:
    explicit HostSession(const std::string &exe, std::vector<std::string> env = {})
        : m_record(m_dir.file("calls.jsonl")) {
        env.push_back("ZV_TESTSDK_RECORD=" + m_record);
        m_proc = std::make_unique<testsupport::PipedProcess>(std::vector<std::string>{exe}, env);
    }

    testsupport::PipedProcess &proc() { return *m_proc; }
    const testsupport::TempDir &dir() const { return m_dir; }

    void send(const std::string &bytes) { EXPECT_TRUE(m_proc->write(bytes)); }
    void line(const std::string &text) { send(text + "\n"); }

    // Waits for n messages on standard output (error) and returns them all.
    std::vector<std::string> outMessages(size_t n) {
        EXPECT_TRUE(m_proc->waitOutLines(2 * n)) << "waiting for " << n << " replies, got: " << m_proc->out();
        return messages(m_proc->out());
    }
    std::vector<std::string> errMessages(size_t n) {
        EXPECT_TRUE(m_proc->waitErrLines(2 * n))
            << "waiting for " << n << " messages, got: " << m_proc->err();
        return messages(m_proc->err());
    }

    // Sends one request and returns its reply: the next reply on standard
    // output (statistics events that come between are passed over).
    std::string ask(const std::string &text) {
        size_t before = replies(m_proc->out()).size();
        line(text);
        std::vector<std::string> got;
        EXPECT_TRUE(m_proc->waitOut([&](const std::string &out) {
            got = replies(out);
            return got.size() > before;
        })) << "no reply to "
            << text << "; output: " << m_proc->out();
        return got.size() > before ? got[before] : std::string();
    }

    // Ends input and waits for the exit code.
    int finish() {
        m_proc->closeStdin();
        return m_proc->exitCode();
    }

    // The test SDK's record of calls, one JSON object each.
    std::vector<Json::Value> records() const {
        std::vector<Json::Value> out;
        std::string text = testsupport::readFile(m_record);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) {
                end = text.size();
            }
            out.push_back(parse(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        return out;
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto &r : records()) {
            out.push_back(r["call"].asString());
        }
        return out;
    }

private:
    testsupport::TempDir m_dir{"agenthost"};
    std::string m_record;
    std::unique_ptr<testsupport::PipedProcess> m_proc;
};

} // namespace agenthosttest
