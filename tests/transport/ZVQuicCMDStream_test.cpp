// The command stream's framing, parsing and dispatch, fed bytes directly.
#include <gtest/gtest.h>

#include <json/json.h>

#include "LogCapture.h"
#include "Network/Buffer.h"
#include "transport/ZVQuicCMDStream.h"
#include "transport/ZVQuicConnection.h"

namespace {

// Keeps each verdict as a number in order of arrival, so tests can check order and repeats as well
// as the value. In the tests below 1 is success and 2 is failure.
class AuthRecorder : public ZVQuic::ZVQuicConnectionNotify {
public:
    std::vector<int> results;
    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection>) override {}
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection>) override {}
    void onAuth(ZVQuic::P2PAuthResult r) override { results.push_back(static_cast<int>(r)); }
};

// A command stream bound to a connection that has no library connection:
// dispatch reaches the connection's record-keeping only.
struct Fixture {
    // The connection is initialized with the recorder first, and its own command stream is then
    // bound back to it, so whatever the stream parses shows up in conn or notify. The null stream
    // means that sends have nowhere to go.
    Fixture() {
        conn = std::make_shared<ZVQuic::ZVQuicConnection>();
        notify = std::make_shared<AuthRecorder>();
        conn->init(nullptr, XQC_ENGINE_CLIENT, nullptr, notify);
        cmd = conn->getCmdStream();
        cmd->init(nullptr, conn);
    }
    // Each call acts as one read from the network, so a test decides where the byte stream is cut.
    // The result is onRead's own: true while the stream takes data, false once it is destroyed.
    bool feed(const std::string &bytes) {
        auto buf = std::make_shared<toolkit::BufferLikeString>(bytes);
        return cmd->onRead(nullptr, buf);
    }
    ZVQuicConnectionStats peer() {
        ZVQuicConnectionStats s;
        conn->getPeerConnStats(s);
        return s;
    }
    std::shared_ptr<ZVQuic::ZVQuicConnection> conn;
    std::shared_ptr<AuthRecorder> notify;
    std::shared_ptr<ZVQuicCMDStream> cmd;
};

// A complete, valid sample with its numbers written as strings. Tests look for 12, 800 and 2250
// afterwards to prove that this message was applied.
const std::string kQos =
    R"({"cmd_type":"qos","rtt":"12","send_bitrate":"800","recv_bitrate":"400","send_pkts":"5","recv_pkts":"6","sndq_used":"7","sndq_used_max":"2250"})";

std::string f(const std::string &text) {
    return ZVQuicCMDStream::frame(text);
}

} // namespace

TEST(ZVQuicCMDStream, FrameIsBigEndianLengthThenText) {
    // The length is given explicitly because the literal contains zero bytes: four for the length
    // field plus two of text make 6. In the next case 300 is 0x012c, so the last two length bytes
    // are 1 and 0x2c.
    EXPECT_EQ(ZVQuicCMDStream::frame("ab"), std::string("\0\0\0\2ab", 6));
    EXPECT_EQ(ZVQuicCMDStream::frame(std::string(300, 'x')).substr(0, 4), std::string("\0\0\1\x2c", 4));
}

TEST(ZVQuicCMDStream, SplitFramesAndJoinedFramesGiveTheSameMessages) {
    auto twoFrames = f(R"({"cmd_type":"send_auth_result","auth_result":"failed"})") +
                     f(R"({"cmd_type":"send_auth_result","auth_result":"succeed"})");
    // The first frame is 58 bytes: 4 of length and 54 of text. In the three-part split, the first
    // read ends inside the length field, the second at byte 32 inside the text, and the third
    // brings the remaining 26 bytes together with the whole second frame.
    std::vector<std::vector<std::string>> splits = {
        {twoFrames},                                                             // two in one read
        {twoFrames.substr(0, 2), twoFrames.substr(2, 30), twoFrames.substr(32)}, // first split in three
        {twoFrames.substr(0, 4), twoFrames.substr(4)},                           // length alone first
    };
    for (auto &parts : splits) {
        Fixture fx;
        for (auto &p : parts) {
            EXPECT_TRUE(fx.feed(p));
        }
        // The two verdicts differ so that a lost, repeated or swapped message changes the result.
        EXPECT_EQ(fx.notify->results, (std::vector<int>{2, 1})) << parts.size() << " reads";
    }
}

TEST(ZVQuicCMDStream, BadFramesAreSkippedAndTheNextOneStillCounts) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *log; // error text expected, or null
    };
    std::vector<Case> cases = {
        {"empty frame", f(""), "CMDStream parseBuffer error"},
        {"not JSON", f("{nope"), "CMDStream parseBuffer error"},
        {"not an object", f("[1,2]"), nullptr},
        {"bad number", f(R"({"cmd_type":"qos","rtt":"abc"})"), "recvMsg error"},
        {"unknown type", f(R"({"cmd_type":"dance"})"), nullptr},
    };
    for (auto &c : cases) {
        testsupport::LogCapture log;
        Fixture fx;
        // Starts from a blank sample, so the values checked below can only come from the good
        // frame.
        fx.conn->setPeerConnStats(ZVQuicConnectionStats{});
        // Both frames arrive in one read, so the good one is found only if the parser steps over
        // exactly the length of the bad one.
        EXPECT_TRUE(fx.feed(c.bytes + f(kQos))) << c.name;
        EXPECT_EQ(fx.peer().rtt, 12u) << c.name;
        EXPECT_EQ(fx.peer().sndq_used_max, 2250u) << c.name;
        // A null log text means that nothing is checked about the log, not that the log must stay
        // silent.
        if (c.log) {
            EXPECT_TRUE(log.contains("error", c.log)) << c.name;
        }
    }
}

TEST(ZVQuicCMDStream, BadNumberLeavesThePeerSampleUnchanged) {
    Fixture fx;
    fx.feed(f(kQos));
    testsupport::LogCapture log;
    // The bitrate here is valid, yet it must not be stored: 800 stays in place because one bad
    // field discards the whole message.
    fx.feed(f(R"({"cmd_type":"qos","rtt":"abc","send_bitrate":"1"})"));
    // All digits, but too large to be accepted; it must be reported as an error rather than be cut
    // down to a smaller value.
    fx.feed(f(R"({"cmd_type":"qos","rtt":"99999999999"})"));
    EXPECT_EQ(log.count("error", "recvMsg error"), 2u);
    EXPECT_EQ(fx.peer().rtt, 12u);
    EXPECT_EQ(fx.peer().send_bitrate, 800u);
}

TEST(ZVQuicCMDStream, ValuesOfOtherTypesBecomeStrings) {
    struct Case {
        const char *json;
        std::string text;
    };
    // 4294967295 is the largest unsigned 32-bit value and keeps its integer form. One more is
    // written as a floating-point number with six decimals, as 1.5 is. Arrays and objects become
    // compact JSON text.
    std::vector<Case> cases = {
        {"null", ""},
        {"true", "true"},
        {"false", "false"},
        {"12", "12"},
        {"-7", "-7"},
        {"4294967295", "4294967295"},
        {"4294967296", "4294967296.000000"},
        {"1.5", "1.500000"},
        {"[1,\"a\"]", "[1,\"a\"]"},
        {"{\"b\":1}", "{\"b\":1}"},
        {"\"s\"", "s"},
    };
    for (auto &c : cases) {
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string errs;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string in = c.json;
        ASSERT_TRUE(r->parse(in.data(), in.data() + in.size(), &v, &errs)) << c.json;
        EXPECT_EQ(ZVQuicCMDStream::jsonValueToString(v), c.text) << c.json;
    }
    // Numbers in a message count like their text.
    Fixture fx;
    fx.feed(f(
        R"({"cmd_type":"qos","rtt":30,"send_bitrate":1,"recv_bitrate":2,"send_pkts":3,"recv_pkts":4,"sndq_used":5,"sndq_used_max":6})"));
    EXPECT_EQ(fx.peer().rtt, 30u);
    EXPECT_EQ(fx.peer().sndq_used_max, 6u);
}

TEST(ZVQuicCMDStream, VerdictIsSuccessOnlyWhenExactlySucceed) {
    struct Case {
        const char *text;
        int state;
    };
    // "unsucceeded" contains the accepted word and "succeeded" begins with it, so a substring or
    // prefix comparison would wrongly report success for one of them.
    for (auto c :
         {Case{"succeed", 1}, Case{"failed", 2}, Case{"", 2}, Case{"unsucceeded", 2}, Case{"succeeded", 2}}) {
        Fixture fx;
        fx.feed(f(std::string(R"({"cmd_type":"send_auth_result","auth_result":")") + c.text + "\"}"));
        // Stops the test here if there is no verdict, because the next line reads the first
        // element.
        ASSERT_EQ(fx.notify->results.size(), 1u) << c.text;
        EXPECT_EQ(fx.notify->results[0], c.state) << c.text;
    }
}

TEST(ZVQuicCMDStream, AfterDestroyNothingIsSentOrTaken) {
    Fixture fx;
    fx.cmd->destroy();
    EXPECT_FALSE(fx.cmd->sendAuthKey("k"));
    EXPECT_FALSE(fx.cmd->sendAuthResult("succeed"));
    EXPECT_FALSE(fx.cmd->sendConnectionState({}));
    EXPECT_FALSE(fx.cmd->sendStreamLevel(4, ZV_STREAM_LEVEL_3));
    // The frame is valid, so the refusal comes from the destroyed state alone, and the round-trip
    // time still at 0 shows that nothing was parsed.
    EXPECT_FALSE(fx.feed(f(kQos)));
    EXPECT_EQ(fx.peer().rtt, 0u);
    fx.cmd->destroy(); // a second call does nothing
}

TEST(ZVQuicCMDStream, WithoutAStreamSendsFailQuietly) {
    testsupport::LogCapture log;
    Fixture fx;
    EXPECT_FALSE(fx.cmd->sendAuthKey("secret-key-text"));
    // Having no stream is reported through the return value only, not as a send error in the log.
    EXPECT_FALSE(log.contains("error", "sendMsg error"));
    EXPECT_EQ(log.lines().find("secret-key-text"), std::string::npos);
}

TEST(ZVQuicCMDStream, ReceivedKeyNeverReachesTheLog) {
    testsupport::LogCapture log;
    Fixture fx;
    fx.feed(f(R"({"cmd_type":"send_authkey","auth_key":"secret-key-text"})"));
    // Proves that the message was received and logged, without which the missing key in the next
    // check would mean nothing.
    EXPECT_TRUE(log.contains("info", "CMD RECV MSG:"));
    EXPECT_EQ(log.lines().find("secret-key-text"), std::string::npos);
}

TEST(ZVQuicCMDStream, AnnouncedHugeLengthWaitsWithoutWrapping) {
    Fixture fx;
    // Just under the cap: the parser waits for the rest.
    std::string head("\0\0\xff\xff", 4);
    // The header announces 0xffff, or 65535, bytes but only one follows. With the next read the
    // body has 101 bytes, still incomplete, so both reads succeed and no message is dispatched.
    EXPECT_TRUE(fx.feed(head + "{"));
    EXPECT_TRUE(fx.feed(std::string(100, ' ')));
    EXPECT_EQ(fx.peer().rtt, 0u);
}
