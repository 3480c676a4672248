/*
 * Exercises the toolkit's string, address, random text, clock, thread name, type name, assertion
 * and printer helpers. Most tests walk a table of inputs and expected results and put the input in
 * the failure message, so a failing row can be identified. Random output is judged by character
 * counts, and clock readings by bracketing them between other readings. Two tests need more than
 * plain calls: the zone offset is checked by rerunning this program in child processes, and thread
 * names by a live second thread that waits until it is released.
 */
#include "Util/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <typeinfo>

#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "TestSupport.h"
#include "Util/TimeTicker.h"

using namespace toolkit;

// ---- strings ---------------------------------------------------------------

TEST(Split, Table) {
    // Empty pieces are dropped: in "a--b----c--" the four dashes hold two delimiters with nothing
    // between them, and the trailing pair adds nothing, which leaves a, b and c. A text of
    // delimiters alone therefore gives an empty list, while an empty text gives one empty piece.
    struct Case {
        std::string text;
        const char *delim;
        std::vector<std::string> want;
    } cases[] = {
        {"", ",", {""}},
        {"a,,b", ",", {"a", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {",", ",", {}},
        {"abc", ",", {"abc"}},
        {"a--b----c--", "--", {"a", "b", "c"}},
        {"a-b", "--", {"a-b"}},
        // No delimiter to split at: one piece, and no endless loop.
        {"abc", "", {"abc"}},
        {"", "", {""}},
        {"abc", nullptr, {"abc"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(split(c.text, c.delim), c.want)
            << "text '" << c.text << "' delim '" << (c.delim ? c.delim : "(null)") << "'";
    }
}

TEST(Replace, Table) {
    struct Case {
        std::string text, from, to;
        std::string::size_type pos;
        std::string want;
    } cases[] = {
        {"aaa", "a", "aa", 0, "aaaaaa"}, // inserted text is never searched again
        {"aaa", "aa", "a", 0, "aa"},        {"x=x", "x", "x", 0, "x=x"},   // old equal to new: unchanged
        {"abc", "", "z", 0, "abc"},                                        // empty old text: unchanged
        {"abcabc", "b", "", 0, "acac"},     {"abab", "a", "x", 1, "abxb"}, // starts at the position given
        {"abab", "a", "x", 99, "abab"},                                    // start beyond the end
        {"a.b.c", ".", "::", 0, "a::b::c"},
    };
    for (const auto &c : cases) {
        // The replacement edits its argument in place, so each row works on a copy and the message
        // can still show the original text. With "abab" and position 1, the "a" at index 0 is
        // skipped and the one at index 2 changes, giving "abxb".
        std::string s = c.text;
        replace(s, c.from, c.to, c.pos);
        EXPECT_EQ(s, c.want) << c.text << " '" << c.from << "' -> '" << c.to << "' from " << c.pos;
    }
}

TEST(Trim, Table) {
    struct Case {
        std::string text;
        std::string chars;
        std::string want;
    } cases[] = {
        {"    ", " \r\n\t", ""},
        {"", " \r\n\t", ""},
        {" \t ab c\r\n", " \r\n\t", "ab c"},
        {"ab\xFF", " \r\n\t", "ab\xFF"}, // a high byte is not whitespace
        {"\xFF"
         "ab ",
         " \r\n\t",
         "\xFF"
         "ab"},
        {"\xFF\xFE"
         "a\xFF",
         "\xFF",
         "\xFE"
         "a"}, // and may itself be trimmed
        {"xxabxx", "x", "ab"},
        {" ab ", "", " ab "},
    };
    for (const auto &c : cases) {
        // Both ways of calling are covered: a named string is changed itself as well as returned,
        // and a temporary yields the trimmed text as the result.
        std::string s = c.text;
        EXPECT_EQ(trim(s, c.chars), c.want);
        EXPECT_EQ(s, c.want) << "in place";
        EXPECT_EQ(trim(std::string(c.text), c.chars), c.want) << "temporary";
    }
    std::string def = "\r\n hi \t";
    // Equal addresses show that a named string comes back by reference, not as a copy. The default
    // character set removes spaces, tabs, carriage returns and newlines.
    EXPECT_EQ(&trim(def), &def);
    EXPECT_EQ(def, "hi");
}

TEST(StartEndWith, Table) {
    struct Case {
        std::string text, part;
        bool start, end;
    } cases[] = {
        {"hello", "he", true, false},  {"hello", "lo", false, true}, {"hello", "hello", true, true},
        {"he", "hello", false, false}, {"hello", "", true, true},    {"", "", true, true},
        {"", "a", false, false},
    };
    // An empty part matches at both ends of any text in the table, even an empty one, and a part
    // longer than the text matches at neither.
    for (const auto &c : cases) {
        EXPECT_EQ(start_with(c.text, c.part), c.start) << c.text << " / " << c.part;
        EXPECT_EQ(end_with(c.text, c.part), c.end) << c.text << " / " << c.part;
    }
}

TEST(StrCaseStr, PointsIntoTheGivenText) {
    const char *text = "Host: Example.COM";
    // "Host: " takes six characters, so the match begins at offset 6 of the caller's own buffer.
    // An empty needle matches at the start, and a needle one character longer than the text gives
    // null.
    EXPECT_EQ(toolkit::strcasestr(text, "example.com"), text + 6);
    EXPECT_EQ(toolkit::strcasestr(text, "HOST"), text);
    EXPECT_EQ(toolkit::strcasestr(text, ""), text);
    EXPECT_EQ(toolkit::strcasestr(text, "example.org"), nullptr);
    EXPECT_EQ(toolkit::strcasestr(text, "Host: Example.COM!"), nullptr);
    EXPECT_EQ(toolkit::strcasestr(nullptr, "a"), nullptr);
}

// ---- addresses and random text ---------------------------------------------

TEST(MakeSockIdHex, Families) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    inet_pton(AF_INET, "192.168.1.10", &v4.sin_addr);
    // The port is written low byte first: 80 is 0x0050 and gives "5000", just as 8080, 0x1F90,
    // gives "901F" below. The address follows in IPv4-mapped IPv6 form, with ten zero bytes, FFFF
    // and then the four address bytes in reading order.
    EXPECT_EQ(makeSockIdHex(reinterpret_cast<sockaddr *>(&v4)),
              "5000" + std::string(20, '0') + "FFFF" + "C0A8010A");

    v4.sin_port = htons(8080);
    inet_pton(AF_INET, "10.0.0.255", &v4.sin_addr);
    EXPECT_EQ(makeSockIdHex(reinterpret_cast<sockaddr *>(&v4)),
              "901F" + std::string(20, '0') + "FFFF" + "0A0000FF");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443); // 0x01BB
    inet_pton(AF_INET6, "2001:db8::abcd:1", &v6.sin6_addr);
    std::string id6 = makeSockIdHex(reinterpret_cast<sockaddr *>(&v6));
    EXPECT_EQ(id6, "BB01"
                   "20010DB80000000000000000ABCD0001");
    // Four digits of port and 32 of address make 36. The IPv4 form has the same length: 4 + 20 + 4
    // + 8.
    EXPECT_EQ(id6.size(), 36u);

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A family other than IPv4 or IPv6 gives an empty id, and so does a null address.
    EXPECT_EQ(makeSockIdHex(reinterpret_cast<sockaddr *>(&un)), "");
    EXPECT_EQ(makeSockIdHex(nullptr), "");
}

TEST(IsIP, Table) {
    struct Case {
        const char *text;
        bool want;
    } cases[] = {
        {"127.0.0.1", true},   {"0.0.0.0", true},        {"::1", true},
        {"2001:db8::1", true}, {"::ffff:1.2.3.4", true}, {"256.1.1.1", false},
        {"1.2.3", false},      {"localhost", false},     {"", false},
        {" 1.2.3.4", false},   {"1.2.3.4:80", false},    {nullptr, false},
    };
    for (const auto &c : cases) {
        // A null pointer must not be streamed as text, hence the substitute in the message.
        EXPECT_EQ(isIP(c.text), c.want) << (c.text ? c.text : "(null)");
    }
}

TEST(MakeRandStr, LengthsAndAlphabet) {
    // Zero and negative lengths both give an empty string.
    EXPECT_EQ(makeRandStr(0), "");
    EXPECT_EQ(makeRandStr(-5), "");
    EXPECT_EQ(makeRandStr(1).size(), 1u);
    std::string a = makeRandStr(1000);
    ASSERT_EQ(a.size(), 1000u);
    for (char c : a) {
        ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << int(c);
    }
    // Two independent draws of 32 characters from 62 coincide with a chance of 1 in 62 to the
    // power 32, so equality here would mean a repeating generator.
    EXPECT_NE(makeRandStr(32), makeRandStr(32));
    EXPECT_EQ(makeRandStr(777, false).size(), 777u);
}

// A modulo reduction of bytes would make the first 8 of the 62 characters
// 25% more likely; with 10000 draws per character the spread of a fair
// choice stays within a few percent.
TEST(MakeRandStr, PrintableIsUniform) {
    const int perChar = 10000;
    // The tolerance is 800 around 10000, about eight standard deviations, so chance hardly ever
    // trips it. Biased bytes would: 256 is 4 * 62 + 8, so the first eight characters would each
    // get 5/256 of 620000 draws, about 12109.
    std::string s = makeRandStr(62 * perChar);
    std::map<char, int> counts;
    for (char c : s) {
        ++counts[c];
    }
    // The loop below visits only characters that occurred, so a missing one has to be caught here.
    ASSERT_EQ(counts.size(), 62u);
    for (const auto &[c, n] : counts) {
        EXPECT_NEAR(n, perChar, perChar * 0.08) << "character " << c;
    }
}

TEST(MakeRandStr, RawBytesAreUniformAndNever255) {
    const int perValue = 2000;
    // With 255 possible values, each is expected 2000 times. The allowed deviation of 400 is about
    // nine standard deviations.
    std::string s = makeRandStr(255 * perValue, false);
    std::vector<int> counts(256);
    for (char c : s) {
        // Where char is signed, bytes from 128 up would be negative indexes without this cast.
        ++counts[static_cast<unsigned char>(c)];
    }
    EXPECT_EQ(counts[255], 0);
    for (int v = 0; v < 255; ++v) {
        EXPECT_NEAR(counts[v], perValue, perValue * 0.2) << "byte " << v;
    }
}

// ---- clocks and time text --------------------------------------------------

TEST(Clocks, SteadyAndSystem) {
    uint64_t ms = getCurrentMillisecond();
    uint64_t us = getCurrentMicrosecond();
    uint64_t ms2 = getCurrentMillisecond();
    // The microsecond reading was taken between the two millisecond ones, so once cut to
    // milliseconds it must lie between them. This holds only if both functions read the same
    // clock.
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us / 1000, ms2);

    using namespace std::chrono;
    auto sysBefore = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    uint64_t sysMs = getCurrentMillisecond(true);
    uint64_t sysUs = getCurrentMicrosecond(true);
    timeval tv{};
    EXPECT_EQ(toolkit::gettimeofday(&tv, nullptr), 0);
    auto sysAfter = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // These checks form one chain in the order of the calls: before, milliseconds, microseconds,
    // timeval, after. Finer readings are cut down to milliseconds first, since comparing a rounded
    // value with an exact one could break the order.
    EXPECT_LE(uint64_t(sysBefore), sysMs);
    EXPECT_LE(sysMs, sysUs / 1000);
    uint64_t tvMs = uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
    EXPECT_LE(sysUs / 1000, tvMs);
    EXPECT_LE(tvMs, uint64_t(sysAfter));
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // A null output pointer is accepted and still reports success.
    EXPECT_EQ(toolkit::gettimeofday(nullptr, nullptr), 0);
}

TEST(GetTimeStr, FormatsLocalTimeOrReturnsTheFormat) {
    time_t t = 1715942400; // 2024-05-17 10:40:00 UTC
    struct tm local {};
    // The expected text is built from the machine's own local time, so the test holds in whatever
    // zone it runs.
    localtime_r(&t, &local);
    char want[64];
    strftime(want, sizeof(want), "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(getTimeStr("%Y-%m-%d %H:%M:%S", t), want);

    // Empty expansion: the format itself.
    EXPECT_EQ(getTimeStr(""), "");
    // An expansion that does not fit the format's length plus 64 is empty too.
    std::string longFmt;
    // In the C locale "%c" expands to 24 characters, so ten of them need 240, while the
    // 20-character format allows only 84.
    for (int i = 0; i < 10; ++i) {
        longFmt += "%c";
    }
    EXPECT_EQ(getTimeStr(longFmt.c_str(), t), longFmt);
    // Time 0 is now.
    EXPECT_EQ(getTimeStr("%Y").size(), 4u);

    struct tm viaToolkit = getLocalTime(t);
    EXPECT_EQ(viaToolkit.tm_hour, local.tm_hour);
    EXPECT_EQ(viaToolkit.tm_yday, local.tm_yday);
}

// The offset is taken from the zone in force when the library loads: rerun
// this binary under fixed POSIX zones and let the child check its own value.
TEST(GMTOff, FollowsTheZoneAtLoad) {
    // The variable is set only for the child processes started below. A child compares its offset
    // and returns at once; without that return it would start children of its own.
    if (const char *want = std::getenv("ZV_EXPECT_GMTOFF")) {
        EXPECT_EQ(getGMTOff(), std::atol(want));
        return;
    }
    EXPECT_EQ(getGMTOff(), getLocalTime(time(nullptr)).tm_gmtoff);
    struct Case {
        const char *tz;
        // POSIX zone strings count hours west of Greenwich as positive, so the sign flips: "XYZ-8"
        // lies east and gives 28800 seconds, while "ABC+5:30" lies west and gives -19800.
        long want;
    } cases[] = {{"UTC0", 0}, {"XYZ-8", 8 * 3600}, {"ABC+5:30", -(5 * 3600 + 1800)}};
    for (const auto &c : cases) {
        // The path names this process by its id because the command runs through a shell, where
        // /proc/self/exe would refer to the shell.
        auto res = testsupport::run(
            std::string("TZ='") + c.tz + "' ZV_EXPECT_GMTOFF=" + std::to_string(c.want) + " /proc/" +
            std::to_string(getpid()) + "/exe --gtest_filter=GMTOff.FollowsTheZoneAtLoad 2>&1");
        EXPECT_EQ(res.status, 0) << c.tz << ": " << res.output;
        // The exit status alone is not enough, since a filter that matches no test can also end
        // with status 0.
        EXPECT_NE(res.output.find("[  PASSED  ] 1 test"), std::string::npos) << res.output;
    }
}

// ---- program, threads, types -----------------------------------------------

TEST(ExePath, ProgramAndOwnModule) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    ASSERT_GT(n, 0);
    // readlink returns the length and writes no terminating null, so the string must be built from
    // both.
    std::string self(buf, size_t(n));
    EXPECT_EQ(exePath(), self);
    EXPECT_EQ(exeName(), "toolkit_tests");
    // The toolkit is linked statically here, so its own file is the program.
    EXPECT_EQ(exePath(false), self);
    EXPECT_EQ(exeName(false), "toolkit_tests");
}

namespace {

std::string kernelThreadName(pid_t tid) {
    std::string comm = testsupport::readFile("/proc/self/task/" + std::to_string(tid) + "/comm");
    // The kernel ends the comm file with a newline that is not part of the name.
    if (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

} // namespace

TEST(SetThreadName, KernelKeeps15BytesRegistryKeepsAll) {
    struct Case {
        std::string name;
        std::string kernel;
    } cases[] = {
        {"async log", "async log"},
        {"event poller excls 4", "event poller ex"},
        {"exactly15bytes!", "exactly15bytes!"},
        // 2 + 4 * 3 = 14 bytes fit; the fifth character would end at byte 17.
        {"ab\u65e5\u5fd7\u7ebf\u7a0b\u65e5\u5fd7", "ab\u65e5\u5fd7\u7ebf\u7a0b"},
    };
    for (const auto &c : cases) {
        pid_t tid = 0;
        // These plain strings and tid need no lock: the thread writes them before it sets named,
        // and the main thread reads them only after seeing it set.
        std::string kernel, own, before;
        std::atomic<bool> named{false}, release{false};
        std::thread th([&] {
            tid = gettid();
            before = getThreadName();
            setThreadName(c.name.c_str());
            kernel = kernelThreadName(tid);
            own = getThreadName();
            named = true;
            // The thread must stay alive here, because its registered name disappears when it
            // exits and the lookup from the main thread would then find nothing.
            while (!release) {
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return named.load(); }));
        EXPECT_EQ(before, "");
        EXPECT_EQ(kernel, c.kernel);
        EXPECT_EQ(own, c.name);
        EXPECT_EQ(getThreadName(uint64_t(tid)), c.name) << "seen from another thread";
        release = true;
        // Joining first ensures that the thread has ended and its cleanup has run before the last
        // lookup.
        th.join();
        // An exited thread's id may be reused: its name must not linger.
        EXPECT_EQ(getThreadName(uint64_t(tid)), "");
    }
}

namespace sample {
// Supplies a type inside a namespace, to show that the readable name keeps its qualifier.
struct Widget {};
} // namespace sample

TEST(Demangle, ReadableTypeNames) {
    EXPECT_EQ(demangle(typeid(int).name()), "int");
    EXPECT_EQ(demangle(typeid(sample::Widget).name()), "sample::Widget");
    EXPECT_EQ(demangle(typeid(std::vector<int>).name()), "std::vector<int, std::allocator<int> >");
    // Text that cannot be demangled comes back unchanged, and null becomes an empty string.
    EXPECT_EQ(demangle("not a type name"), "not a type name");
    EXPECT_EQ(demangle(""), "");
    EXPECT_EQ(demangle(nullptr), "");
}

// ---- assertion and printer -------------------------------------------------

TEST(AssertThrow, Text) {
    struct Case {
        const char *extra;
        std::string want;
    } cases[] = {
        {nullptr, "Assertion failed: (a > b), function parse, file http.cpp, line 42."},
        {"", "Assertion failed: (a > b), function parse, file http.cpp, line 42."},
        {"bad header", "Assertion failed: (a > b, bad header), function parse, file http.cpp, line 42."},
    };
    for (const auto &c : cases) {
        try {
            // The first argument is the failure flag: nonzero throws and zero does nothing. A null
            // and an empty extra text both leave out the comma part of the message.
            Assert_Throw(1, "a > b", "parse", "http.cpp", 42, c.extra);
            ADD_FAILURE() << "no exception";
        } catch (const AssertFailedException &ex) {
            EXPECT_EQ(std::string(ex.what()), c.want);
            // Callers may catch the standard base class instead, and must get the same message
            // through it.
            const std::runtime_error &base = ex;
            EXPECT_EQ(std::string(base.what()), c.want);
        }
    }
    EXPECT_NO_THROW(Assert_Throw(0, "a > b", "parse", "http.cpp", 42));
}

TEST(StringPrinter, ComposesAndEndsAtManipulator) {
    const char *ptr = "ptr";
    char arr[] = "arr";
    uint16_t port = 65535;
    // The pieces join without separators, so -7 and 3u end up as "-73". The uint16_t prints as a
    // number, not as a character.
    std::string s = StrPrinter << "a" << 1 << ' ' << std::string("s") << ptr << arr << port << -7 << 3u;
    EXPECT_EQ(s, "a1 sptrarr65535-73");

    // std::endl is not applied: the result is the text so far.
    std::string e = StrPrinter << "line " << 5 << std::endl;
    EXPECT_EQ(e, "line 5");

    // A named printer keeps its text between statements, so each insertion appends, and it can be
    // compared and measured like a string at any stage.
    _StrPrinter p;
    EXPECT_EQ(p, "");
    p << "x";
    EXPECT_EQ(p, "x");
    p << 2;
    EXPECT_EQ(p, "x2");
    EXPECT_EQ(p.size(), 2u);

    // Usable wherever a string is taken.
    std::runtime_error err(StrPrinter << "code " << 404);
    EXPECT_STREQ(err.what(), "code 404");
}
