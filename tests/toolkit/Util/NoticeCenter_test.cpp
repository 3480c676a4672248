/*
 * Tests the type-erased holder Any and the event center that passes arguments to listeners
 * registered under a tag and an event name. The center is one shared instance, so the tests use
 * separate event names and remove their listeners, and state left by one test can be seen by the
 * next. Emitting returns how many listeners were called, and reference arguments let listeners
 * change the emitter's variables. Two tests also read the log, because the center reports its
 * lookups there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "Util/Any.h"
#include "Util/NoticeCenter.h"

using namespace toolkit;

namespace {

// Stand-ins for the request types the HTTP server session passes.
struct Request {
    std::string url;
};
struct Invoker {};

using HttpSignature = void(const Request &, const Invoker &, bool &, int &);

} // namespace

TEST(Any, EmptyCopyMoveAndTypeChecks) {
    Any empty;
    EXPECT_TRUE(empty.empty());
    // An empty holder must throw whether or not the type check is asked for, since there is no
    // object to return.
    for (bool safe : {true, false}) {
        try {
            empty.get<int>(safe);
            ADD_FAILURE() << "no throw, safe=" << safe;
        } catch (const std::invalid_argument &ex) {
            EXPECT_STREQ(ex.what(), "Any is empty");
        }
    }

    Any holder;
    holder.set<std::string>("text");
    EXPECT_TRUE(holder.is<std::string>());
    EXPECT_FALSE(holder.is<int>());
    try {
        // Called without an argument, get must check the type. The message names the stored type
        // first and the requested one second.
        holder.get<int>();
        ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument &ex) {
        EXPECT_EQ(std::string(ex.what()), "Any::get(): " + demangle(typeid(std::string).name()) +
                                              " unable cast to " + demangle(typeid(int).name()));
    }
    EXPECT_EQ(holder.get<std::string>(), "text") << "a failed get leaves the holder unchanged";

    Any copy(holder);
    copy.get<std::string>() = "changed";
    EXPECT_EQ(holder.get<std::string>(), "changed") << "copies share the stored object";
    Any assigned;
    assigned = holder;
    // Comparing addresses proves sharing, which equal text alone would not.
    EXPECT_EQ(&assigned.get<std::string>(), &holder.get<std::string>());

    Any moved(std::move(copy));
    // Moving empties the source, so its type check fails too, while the object stays reachable
    // through the target.
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(copy.is<std::string>());
    EXPECT_EQ(moved.get<std::string>(), "changed");
    Any move_assigned;
    move_assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    // The string is still the object created by set, after one copy and two moves, so none of
    // these steps duplicated it.
    EXPECT_EQ(&move_assigned.get<std::string>(), &holder.get<std::string>());
}

TEST(NoticeCenter, EmitWithoutListenerLogsAndCreatesNoDispatcher) {
    testsupport::LogCapture logs;
    Request req{"/index"};
    Invoker inv;
    bool consumed = false;
    int sock = 7;
    EXPECT_EQ(NoticeHelper<HttpSignature>::emit(kBroadcastHttpRequest, req, inv, consumed, sock), 0);
    EXPECT_FALSE(consumed);
    // Passing false looks the name up without creating it, so a null result shows that the emit
    // left no entry behind. This needs the event to have no listener elsewhere in the process.
    EXPECT_EQ(NoticeCenter::Instance().getDispatcher(kBroadcastHttpRequest, false), nullptr);

    auto text = logs.lines();
    auto first = text.find("NoticeCenter::Instance()=0x");
    // Each search starts at the previous hit, which also checks the order. If one is missing, the
    // later searches start past the end and fail as well.
    auto second = text.find("_mapListener.size=", first);
    auto third = text.find("无人监听？？？？", second);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(second, std::string::npos) << text;
    EXPECT_NE(third, std::string::npos) << text;
    EXPECT_EQ(logs.count("warning", "无人监听？？？？"), 1u);
}

TEST(NoticeCenter, GetDispatcherCreatesOnlyWhenAsked) {
    auto &center = NoticeCenter::Instance();
    testsupport::LogCapture logs;
    EXPECT_EQ(center.getDispatcher("test.absent", false), nullptr);
    EXPECT_EQ(center.getDispatcher("test.absent", false), nullptr);
    auto made = center.getDispatcher("test.made", true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(center.getDispatcher("test.made", true), made);
    EXPECT_EQ(center.getDispatcher("test.made", false), made);
    // Each lookup logs the number of names: only the first create adds one.
    std::vector<int> sizes;
    auto text = logs.lines();
    const std::string key = "_mapListener.size=";
    // Collects the number after each key; stoi stops at the first character that is not a digit.
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
        sizes.push_back(std::stoi(text.substr(pos + key.size())));
    }
    // One size for each of the five lookups. They are compared with the first because other tests
    // may have left names in the center. With n names at the start the sizes are n, n, n, n+1,
    // n+1: the creating lookup logs before it adds its name.
    ASSERT_EQ(sizes.size(), 5u);
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(sizes[2], sizes[0]);
    EXPECT_EQ(sizes[3], sizes[0] + 1);
    EXPECT_EQ(sizes[4], sizes[0] + 1);
}

TEST(NoticeCenter, ListenersGetArgumentsAndInterruptStopsBroadcast) {
    auto &center = NoticeCenter::Instance();
    const std::string event = "test.interrupt";
    int tags[3];
    int calls = 0;
    for (int i = 0; i < 3; ++i) {
        // The address of a tag identifies the listener, so three array elements give three
        // separate registrations for one event.
        center.addListener(&tags[i], event, [&calls](int &value) {
            ++value;
            if (++calls == 2) {
                // The throw ends the broadcast before the third listener. The second has already
                // raised the value and still counts as called, so both the result and the value
                // are 2.
                throw EventDispatcher::InterruptException();
            }
        });
    }
    int value = 0;
    EXPECT_EQ(center.emitEventSafe(event, value), 2);
    EXPECT_EQ(value, 2);

    // A listener of another signature, with safe on, is an error for the emitter.
    center.addListener(&tags[0], "test.mismatch", [](const std::string &) {});
    EXPECT_THROW(center.emitEventSafe("test.mismatch", value), std::invalid_argument);

    // Removal needs the same tag address and event name as registration. After the last listener
    // is gone the dispatcher is gone too, as the null lookup below shows.
    for (auto &tag : tags) {
        center.delListener(&tag, event);
    }
    center.delListener(&tags[0], "test.mismatch");
    EXPECT_EQ(center.getDispatcher(event, false), nullptr);
    EXPECT_EQ(center.emitEventSafe(event, value), 0);
}

TEST(NoticeCenter, TypedEmitConvertsToSignatureAndListenerMayEmit) {
    NoticeCenter &center = NoticeCenter::Instance();
    int tag;
    bool nested = false;
    center.addListener(&tag, "test.nested", [&nested]() { nested = true; });
    center.addListener(&tag, "test.http",
                       [&](const Request &req, const Invoker &, bool &consumed, int &sock) {
                           // True only if both the url and the socket number arrived intact. The
                           // parameter hides the outer variable of the same name but refers to it
                           // through the emit.
                           consumed = req.url == "/x" && sock == 3;
                           // Emitting from inside a listener must not hang, so the center cannot
                           // hold a plain lock while it calls listeners.
                           center.emitEventSafe("test.nested");
                       });
    bool consumed = false;
    int sock = 3;
    EXPECT_EQ(
        NoticeHelper<HttpSignature>::emit(center, "test.http", Request{"/x"}, Invoker{}, consumed, sock), 1);
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(nested);
    center.delListener(&tag, "test.http");
    center.delListener(&tag, "test.nested");
}
