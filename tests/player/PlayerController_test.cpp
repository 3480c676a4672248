// The controller over the player stand-in: registry, creation, configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "PlayerController.h"
#include "PlayerMedia.h"
#include "PlayerTestUtil.h"
#include "TestSupport.h"
#include "vidora_control.h"

using namespace std::chrono_literals;
using playertest::CallLogScope;
using playertest::callsOf;
using testsupport::waitFor;

namespace {

// Both numbers are 5 here, so their order does not show. The log folder test passes 3 and 7 to
// tell them apart.
PlayerLogOptions quietLogs(const std::string &dir) {
    return PlayerLogOptions{dir, "test", 5, 5};
}

// Releases a controller and waits for its teardown to free the slot.
void releaseAndWait(const std::shared_ptr<PlayerController> &c) {
    c->release();
    // The teardown may finish after release() has returned, depending on the release mode, so the
    // registry is polled. A failed assertion leaves only this helper, and the calling test goes
    // on.
    ASSERT_TRUE(waitFor([] {
        // The lock is held for one look at a time, which lets the teardown take it between two
        // polls and remove its entry.
        std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
        return playerRegistry().empty();
    }));
}

// Gives a block its own values for the folder variables and puts the old ones back at the end. The
// three names are cleared first, so a value from the machine running the tests cannot decide a
// result. Only these three are saved: another name passed in would stay set after the scope.
class EnvScope {
public:
    explicit EnvScope(std::initializer_list<std::pair<const char *, const char *>> values) {
        for (const char *name : {"XDG_CONFIG_HOME", "HOME", "APPDATA"}) {
            const char *v = getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv need not stay
            // valid once the environment changes. An empty optional means the variable was not
            // set, which differs from set to empty text.
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        for (auto &[k, v] : values) {
            setenv(k, v, 1);
        }
    }
    ~EnvScope() {
        for (auto &[k, v] : m_saved) {
            // This tests whether a value was saved, not whether it has any text, so a variable
            // that was set but empty comes back as empty.
            if (v) {
                setenv(k.c_str(), v->c_str(), 1);
            } else {
                unsetenv(k.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(ErrorCategory, ReadsTheCategoryByte) {
    // Codes from 0x10000000 up are sorted by bits 16 to 23: 0x10040001 has 4 there and is CODEC.
    // For 2 the low 16 bits decide further, so 0x0103 is SOURCE while 0x0104 and 404 are NETWORK.
    // Below that range 1 and -1 are INTERNAL, and the other small or negative codes listed are
    // UNKNOWN.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, UNKNOWN},
        {1, INTERNAL},
        {-1, INTERNAL},
        {5, UNKNOWN},
        {-2, UNKNOWN},
        {0x0FFFFFFF, UNKNOWN},
        {0x10020103, SOURCE},
        {0x10020104, NETWORK},
        {0x10030000, SOURCE},
        {0x10040001, CODEC},
        {0x10050001, RENDER},
        {0x10060001, OPERATION},
        {0x10070001, OPERATION},
        {0x10080001, INTERNAL},
        {0x10000000, INTERNAL},
        {0x7F020000 + 404, NETWORK},
    };
    for (auto [code, category] : cases) {
        EXPECT_EQ(errorCategoryOf(code), category) << std::hex << code;
    }
}

TEST(LogDirectory, EnsureMakesNestedFoldersAndRefusesFiles) {
    testsupport::TempDir dir;
    EXPECT_TRUE(ensureLogDirectory(dir.path()));
    EXPECT_TRUE(ensureLogDirectory(dir.file("a/b/c")));
    // The folder exists by now, so this covers both the trailing slash and the rule that an
    // existing folder counts as success.
    EXPECT_TRUE(ensureLogDirectory(dir.file("a/b/c/")));
    testsupport::writeFile(dir.file("file"), "x");
    EXPECT_FALSE(ensureLogDirectory(dir.file("file")));
    // Here a parent of the wanted folder is a plain file, so no folder can be made below it.
    EXPECT_FALSE(ensureLogDirectory(dir.file("file/below")));
    EXPECT_FALSE(ensureLogDirectory(""));
    // The byte 0xFF cannot occur in UTF-8, and a path holding it is refused.
    EXPECT_FALSE(ensureLogDirectory(dir.file("bad\xff")));
}

// Each block leaves out the variable that won in the one before, which fixes the order:
// XDG_CONFIG_HOME, then HOME with .config added, then APPDATA, then a folder relative to the
// working directory.
TEST(LogDirectory, DefaultFollowsTheConfigFolders) {
    {
        EnvScope env({{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}, {"APPDATA", "/app"}});
        EXPECT_EQ(defaultLogDirectory(), "/x/conf/ZVNPlayer/logs");
    }
    {
        EnvScope env({{"HOME", "/home/u"}, {"APPDATA", "/app"}});
        EXPECT_EQ(defaultLogDirectory(), "/home/u/.config/ZVNPlayer/logs");
    }
    {
        EnvScope env({{"APPDATA", "/app"}});
        EXPECT_EQ(defaultLogDirectory(), "/app/ZVNPlayer/logs");
    }
    {
        EnvScope env({});
        EXPECT_EQ(defaultLogDirectory(), "./logs");
    }
}

TEST(CreatePlayer, OnePlayerPerProcessInEveryReleaseMode) {
    testsupport::TempDir logs;
    // Each pass has its own call log scope, so the single release counted below belongs to this
    // mode alone.
    for (int mode : {VIDORA_RELEASE_ON_LIBRARY_THREAD, VIDORA_RELEASE_INSIDE_CALL, VIDORA_RELEASE_LATER}) {
        SCOPED_TRACE(mode);
        CallLogScope scope;
        vidora_control_set_release_mode(mode);
        auto first = createPlayer(0, quietLogs(logs.path()));
        ASSERT_TRUE(first);
        // While the first player is registered a second creation gives null; it neither waits nor
        // returns the existing player.
        EXPECT_FALSE(createPlayer(0, quietLogs(logs.path())));
        EXPECT_EQ(findPlayer(first->registryKey()), first);
        releaseAndWait(first);
        EXPECT_TRUE(first->released());
        EXPECT_EQ(first->handle(), nullptr); // the library nulled it; the registry key stayed
        first->release();                    // a second release reaches nothing
        EXPECT_EQ(callsOf("zvn_player_release").size(), 1u);
        // A new creation succeeds only once the slot is free, so this shows that the teardown of
        // this mode ran to its end.
        auto second = createPlayer(0, quietLogs(logs.path()));
        ASSERT_TRUE(second);
        releaseAndWait(second);
    }
}

TEST(CreatePlayer, RacingCreationsMakeOnePlayer) {
    testsupport::TempDir logs;
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> made{0};
        // The vector has its full size before the threads start, so each thread writes its own
        // element and no lock is needed.
        std::vector<std::shared_ptr<PlayerController>> got(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // The index is captured by value because the loop changes it while the threads are
            // running.
            threads.emplace_back([&, i] {
                got[i] = createPlayer(0, quietLogs(logs.path()));
                if (got[i]) {
                    made++;
                }
            });
        }
        // All threads are joined before the first assertion: returning from the test with a
        // joinable thread would end the process.
        for (auto &t : threads) {
            t.join();
        }
        ASSERT_EQ(made.load(), 1);
        ASSERT_EQ(vidora_control_live_players(), 1);
        // The one winner is released inside the round, so the next round starts with a free slot.
        for (auto &c : got) {
            if (c) {
                releaseAndWait(c);
            }
        }
    }
}

TEST(CreatePlayer, LogFolderAndLibraryFailures) {
    CallLogScope scope;
    testsupport::TempDir dir;
    {
        // Empty texts take the default folder and base name.
        EnvScope env({{"XDG_CONFIG_HOME", dir.path().c_str()}});
        // The two numbers differ on purpose: 3 and 7 reach the library as 7 and 3, which a pair of
        // equal values would hide.
        auto c = createPlayer(0, PlayerLogOptions{"", "", 3, 7});
        ASSERT_TRUE(c);
        auto created = callsOf("zvn_player_create");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0],
                  "[\"zvn_player_create\",0,\"" + dir.path() + "/ZVNPlayer/logs\",\"zvn_player\",7,3]");
        releaseAndWait(c);
    }
    testsupport::writeFile(dir.file("file"), "x");
    // A folder that was asked for by name and cannot be made fails the creation; there is no
    // fallback as there is without options.
    EXPECT_FALSE(createPlayer(0, PlayerLogOptions{dir.file("file/logs"), "", 2, 5}));
    {
        // Without options an unusable default folder falls back to ./logs.
        EnvScope env({{"XDG_CONFIG_HOME", dir.file("file").c_str()}});
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
        // The fallback folder is relative, so the working directory moves into the temporary
        // folder to keep the new logs out of the place the tests run from.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        auto c = createPlayer(0, std::nullopt);
        // The working directory is put back before the creation is checked, because a failed
        // assertion would leave the test at once.
        EXPECT_EQ(chdir(cwd), 0);
        ASSERT_TRUE(c);
        EXPECT_NE(callsOf("zvn_player_create").back().find("\"./logs\",\"zvn_player\",5,2"),
                  std::string::npos);
        releaseAndWait(c);
    }
    // The library itself refuses the next creation, after the log folder has been accepted.
    vidora_control_fail_next_create(1);
    EXPECT_FALSE(createPlayer(0, quietLogs(dir.path())));
    auto c = createPlayer(0, quietLogs(dir.path())); // the failed creation left the slot free
    ASSERT_TRUE(c);
    releaseAndWait(c);
}

TEST(PlayerConfig, StartValuesAndClampsReachTheLibrary) {
    testsupport::TempDir logs;
    auto c = createPlayer(0, quietLogs(logs.path()));
    ASSERT_TRUE(c);
    {
        // The scope opens after the player was made, so the log holds only the calls of the
        // configuration.
        CallLogScope scope;
        c->applyPlayerConfig(ZVNPlayerConfig{});
        // The whole log is compared, so an added, dropped or reordered call fails. Every value is
        // sent, even zeros and empty texts.
        const std::vector<std::string> expected = {
            R"(["zvn_player_set_option","RTMaxDelayTime","0"])",
            R"(["zvn_player_set_refer",""])",
            R"(["zvn_player_set_timeout",15000])",
            R"(["zvn_player_set_max_probe_size",1048576])",
            R"(["zvn_player_set_user_agent",""])",
            R"(["zvn_player_set_option","startBufferDuration","1000"])",
            R"(["zvn_player_set_option","highLevelBufferDuration","1500"])",
            R"(["zvn_player_set_option","maxBufferDuration","1500"])",
            R"(["zvn_player_set_option","liveStartIndex","-3"])",
            R"(["zvn_player_set_option","http_proxy",""])",
            R"(["zvn_player_set_option","disableAudio","0"])",
            R"(["zvn_player_set_option","disableVideo","0"])",
            R"(["zvn_player_set_option","timerInterval","500"])",
            R"(["zvn_player_set_option","networkRetryCount","2"])",
            R"(["zvn_player_set_option","maxBackwardBufferDuration","0"])",
            R"(["zvn_player_remove_all_custom_http_header"])",
            R"(["zvn_player_set_reconnect",true])",
            R"(["zvn_player_set_http_range_optimize",false])",
        };
        EXPECT_EQ(playertest::callLog(), expected);
    }
    // The call member is a piece of the expected log line, so a case can name just the option and
    // its value.
    struct Case {
        const char *what;
        std::function<void(ZVNPlayerConfig &)> set;
        std::string call;
    };
    // Each case changes one field, starting from 0 for the delay, 1000 for the start buffer and
    // 1500 for the high and max buffers. A delay of 3000 is cut to the max of 1500, and a delay of
    // 800 pulls the high level down to 800. A high level of 2000 raises the max with it. Negative
    // values go back to a default, and 5000000000 must not be cut to 32 bits.
    const Case cases[] = {
        {"delay above max buffer", [](auto &k) { k.maxDelayTime = 3000; }, R"("RTMaxDelayTime","1500")"},
        {"negative delay", [](auto &k) { k.maxDelayTime = -4; }, R"("RTMaxDelayTime","0")"},
        {"high above max", [](auto &k) { k.highBufferDuration = 2000; },
         R"("highLevelBufferDuration","2000")"},
        {"max takes high", [](auto &k) { k.highBufferDuration = 2000; }, R"("maxBufferDuration","2000")"},
        {"delay lowers high", [](auto &k) { k.maxDelayTime = 800; }, R"("highLevelBufferDuration","800")"},
        {"negative high", [](auto &k) { k.highBufferDuration = -1; }, R"("highLevelBufferDuration","1000")"},
        {"negative start", [](auto &k) { k.startBufferDuration = -1; }, R"("startBufferDuration","1000")"},
        {"start above max", [](auto &k) { k.startBufferDuration = 4000; }, R"("startBufferDuration","1500")"},
        {"negative timeout", [](auto &k) { k.networkTimeout = -5; }, R"(["zvn_player_set_timeout",15000])"},
        {"negative backward", [](auto &k) { k.maxBackwardBufferDurationMs = -7; },
         R"("maxBackwardBufferDuration","0")"},
        {"large backward", [](auto &k) { k.maxBackwardBufferDurationMs = 5000000000LL; },
         R"("maxBackwardBufferDuration","5000000000")"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        CallLogScope scope;
        ZVNPlayerConfig config;
        k.set(config);
        c->applyPlayerConfig(config);
        bool found = false;
        for (const std::string &line : playertest::callLog()) {
            found = found || line.find(k.call) != std::string::npos;
        }
        EXPECT_TRUE(found) << k.call;
    }
    {
        CallLogScope scope;
        ZVNPlayerConfig config;
        // A header with a line break is left out whole, not trimmed, even when the break is its
        // last character. Inside a request the break would end the header and start another line.
        config.customHeaders = {"X-One: 1", "X-Two: 2\r\nX-Evil: 1", "X-Three: 3\n"};
        c->applyPlayerConfig(config);
        EXPECT_EQ(callsOf("zvn_player_add_custom_http_header"),
                  (std::vector<std::string>{R"(["zvn_player_add_custom_http_header","X-One: 1"])"}));
    }
    releaseAndWait(c);
}

TEST(PlayerController, WithoutAPlayerAnswersTheDefaults) {
    CallLogScope scope;
    // Built directly and not through createPlayer, so there is no library player behind it.
    // Getters must answer fixed values and setters must return without calling the library.
    PlayerController c;
    EXPECT_TRUE(c.getOpenHDR());
    EXPECT_FALSE(c.getIsSupportHDR());
    auto color = c.getAdjustVideoColor();
    EXPECT_EQ(color.brightness, 100);
    EXPECT_EQ(color.contrast, 100);
    EXPECT_EQ(color.saturation, 100);
    EXPECT_EQ(c.getCurrentVideoParams(), nullptr);
    EXPECT_EQ(c.getCurrentPosition(), 0);
    EXPECT_EQ(c.getCurrentVolume(), 0.0f);
    c.setVolume(3);
    c.applyPlayerConfig(ZVNPlayerConfig{});
    c.setIPResolveType(1);
    EXPECT_TRUE(playertest::callLog().empty());
}

TEST(PlayerController, SeekFlagsAndRequestIds) {
    testsupport::TempDir logs;
    auto c = createPlayer(0, quietLogs(logs.path()));
    ASSERT_TRUE(c);
    {
        CallLogScope scope;
        // The library's flag is the reverse of the second argument: 0 becomes true and 1 becomes
        // false. The one-argument seek sends false.
        c->seekToPosition2(1500, 0);
        c->seekToPosition2(1500, 1);
        c->seekToPosition(700);
        // The index and the meta request go out through the same library call and take their ids
        // from one counter, hence 1 and then 2 in the log.
        c->fetchCurrentStreamIndex(1, [](int32_t, const PlayerErrorInfo &) {});
        c->fetchCurrentStreamMeta(1, [](std::shared_ptr<StreamMeta>, const PlayerErrorInfo &) {});
        // An empty completion takes no id: the library gets -1 and nothing is left waiting in a
        // table.
        c->switchStreamWithIndex(2, StreamInfoCompletion());
        // Unlike the durations of the configuration, this value is passed on as it is, negative or
        // not.
        c->setAccurateSeekMaxInterval(-3);
        c->setHardwareDecoderEnabled(true);
        c->setIPResolveType(2);
        EXPECT_EQ(callsOf("zvn_player_seek_to"),
                  (std::vector<std::string>{R"(["zvn_player_seek_to",1500,true])",
                                            R"(["zvn_player_seek_to",1500,false])",
                                            R"(["zvn_player_seek_to",700,false])"}));
        EXPECT_EQ(callsOf("zvn_player_fetch_current_stream_index"),
                  (std::vector<std::string>{R"(["zvn_player_fetch_current_stream_index",1,1])",
                                            R"(["zvn_player_fetch_current_stream_index",1,2])"}));
        EXPECT_EQ(callsOf("zvn_player_switch_stream_by_pid")[0],
                  R"(["zvn_player_switch_stream_by_pid",2,-1])");
        EXPECT_EQ(callsOf("zvn_player_set_accurate_seek_max_interval")[0],
                  R"(["zvn_player_set_accurate_seek_max_interval",-3])");
        EXPECT_EQ(callsOf("zvn_player_set_decoder_type")[0], R"(["zvn_player_set_decoder_type",0])");
        EXPECT_EQ(callsOf("zvn_player_set_option")[0], R"(["zvn_player_set_option","ipResolveType","2"])");
    }
    // The stand-in answers each id by the index and the meta entries: only the
    // table holding the id reacts, and each request leaves its table.
    EXPECT_TRUE(waitFor([&] { return c->pendingRequests() == 0; }));
    releaseAndWait(c);
}

TEST(PlayerController, StoresTheStateTheLibraryReports) {
    // Checked before a player exists: leaving the test later without a release would keep the slot
    // taken for the tests that follow.
    ASSERT_TRUE(playertest::PlayerMedia::get().ok());
    testsupport::TempDir logs;
    auto c = createPlayer(0, quietLogs(logs.path()));
    ASSERT_TRUE(c);
    c->setDataSource(playertest::PlayerMedia::get().path("clip.mp4"));
    c->prepare();
    // Each step waits for the reported state, since the call itself returns before the library has
    // got there. Playing is asked for only once the player is prepared.
    EXPECT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_PREPARED; }));
    c->play();
    EXPECT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_PLAYING; }));
    EXPECT_EQ(c->getCurrentState(), ZVN_STATE_PLAYING);
    releaseAndWait(c);
}

} // namespace
