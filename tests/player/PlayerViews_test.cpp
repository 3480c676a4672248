// The video and subtitle windows over the window-system stand-in, on real
// media and the manual tick clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "NullPlayerListener.h"
#include "PlayerController.h"
#include "PlayerMedia.h"
#include "PlayerTestUtil.h"
#include "TestSupport.h"
#include "vidora_control.h"
#include "winui_control.h"

using namespace winui;
using playertest::CallLogScope;
using playertest::callsOf;
using testsupport::waitFor;
namespace ctl = winui::control;

namespace {

TEST(VideoLayout, RectanglesByModeHostAndVideo) {
    struct Case {
        int32_t mode, W, H, vw, vh, rotation;
        VideoRect want;
    };
    // Rectangles are x, y, width, height with fractions dropped. Fit of 16:9 in 1000x1000: 1000 *
    // 9 / 16 = 562.5 becomes 562, and y is (1000 - 562) / 2 = 219. Fill keeps the height and takes
    // 1000 * 16 / 9 = 1777 as width, so x is -777 / 2 = -388, dropped toward zero. Modes 3 to 7
    // impose a ratio of their own: mode 4 lays the 16:9 video out as 4:3, 1200 wide in a height of
    // 900.
    const Case cases[] = {
        {0, 1000, 1000, 1920, 1080, 0, {0, 219, 1000, 562}},
        {1, 1000, 1000, 1920, 1080, 0, {-388, 0, 1777, 1000}},
        {4, 1600, 900, 1920, 1080, 0, {200, 0, 1200, 900}},
        {7, 1600, 900, 1920, 1080, 0, {0, 107, 1600, 685}},
        // Rotated video: width and height exchanged.
        {0, 1000, 1000, 1920, 1080, 90, {219, 0, 562, 1000}},
        {0, 1000, 1000, 1920, 1080, -270, {219, 0, 562, 1000}},
        {0, 1000, 1000, 1920, 1080, 180, {0, 219, 1000, 562}},
        // Whole client area.
        {2, 1000, 700, 1920, 1080, 0, {0, 0, 1000, 700}},
        {9, 1000, 700, 1920, 1080, 0, {0, 0, 1000, 700}},
        // Fill of a tall video crops top and bottom; 16:9 in a tall host.
        {1, 1000, 1000, 1080, 1920, 0, {0, -388, 1000, 1777}},
        {3, 1000, 1000, 640, 480, 0, {0, 219, 1000, 562}},
        {5, 1000, 1000, 640, 480, 0, {0, 188, 1000, 624}}, // 1.6f is a little above 1.6
        {6, 1000, 1000, 640, 480, 0, {0, 100, 1000, 800}},
    };
    for (const Case &c : cases) {
        VideoRect got{};
        EXPECT_TRUE(layoutVideoRect(c.mode, c.W, c.H, c.vw, c.vh, c.rotation, got));
        EXPECT_EQ(std::tie(got.x, got.y, got.w, got.h), std::tie(c.want.x, c.want.y, c.want.w, c.want.h))
            << "mode " << c.mode << " host " << c.W << "x" << c.H << " video " << c.vw << "x" << c.vh
            << " rot " << c.rotation;
    }
    // No usable aspect ratio: the whole client area, no division by zero.
    for (auto [vw, vh, H] : {std::tuple{0, 1080, 500}, {1920, 0, 500}, {-5, 10, 500}, {1920, 1080, 0}}) {
        VideoRect got{};
        // The result is false but the rectangle is still filled in, so a caller may use it either
        // way. A host height of 0 counts as unusable even with a good video size.
        EXPECT_FALSE(layoutVideoRect(0, 800, H, vw, vh, 0, got));
        EXPECT_EQ(std::tie(got.x, got.y, got.w, got.h), std::make_tuple(0, 0, 800, H));
    }
}

// Gives each test a fresh window system whose tick count moves only through ctl::advance, so timer
// tests do not depend on real time. A test that breaks a window rule on purpose has to reset the
// count itself before it ends.
class WindowSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ctl::reset();
        ctl::setManualClock(true);
    }
    void TearDown() override {
        // Read before the reset, which clears the count.
        EXPECT_EQ(ctl::violations(), 0);
        ctl::reset();
    }
};

TEST_F(WindowSystem, HandlesClassesAndDestruction) {
    HWND host = ctl::makePlainHost(10, 20, 300, 200);
    ASSERT_TRUE(IsWindow(host));
    // makePlainHost has already registered this class name, so registering it again returns 0 and
    // leaves the reason in GetLastError.
    WNDCLASSEXA cls{};
    cls.lpfnWndProc = DefWindowProcA;
    cls.lpszClassName = "PlainHostWindow";
    EXPECT_EQ(RegisterClassExA(&cls), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    HWND child = CreateWindowExA(0, "STATIC", "c", WS_CHILD | WS_VISIBLE, 5, 6, 50, 40, host, nullptr,
                                 nullptr, nullptr);
    // For a WS_POPUP window the parent argument names the owner. The popup therefore stays its own
    // root, yet goes when its owner is destroyed.
    HWND popup = CreateWindowExA(0, "STATIC", "p", WS_POPUP, 0, 0, 10, 10, child, nullptr, nullptr, nullptr);
    // Host at 10, 20 plus child at 5, 6 plus the point 1, 1 gives 16, 27 on the screen.
    POINT p{1, 1};
    ClientToScreen(child, &p);
    EXPECT_EQ(std::tie(p.x, p.y), std::make_tuple(16, 27));
    EXPECT_EQ(GetAncestor(child, GA_ROOT), host);
    EXPECT_EQ(GetAncestor(popup, GA_ROOT), popup); // owned, not a child
    EXPECT_EQ(ctl::windowState(popup).owner, child);
    // Kept as a number because the handle is dead after the destruction below. Handles must also
    // fit in 32 bits, as they do on Windows.
    int64_t before = reinterpret_cast<intptr_t>(popup);
    EXPECT_LE(before, INT32_MAX);

    DestroyWindow(host); // takes its child and the window the child owns
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(popup));
    // A reused value would let IsWindow answer true for a stale handle, and the checks elsewhere
    // that an old window is gone would mean nothing.
    HWND again = CreateWindowExA(0, "STATIC", "n", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_GT(reinterpret_cast<intptr_t>(again), before); // never reused
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // Exactly one creation fails, with the given value as its last error.
    ctl::failNextCreate(1, 1234);
    EXPECT_EQ(CreateWindowExA(0, "STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 1234u);
}

// Timer id and tick count of each WM_TIMER, in order of arrival. It is a global because the window
// procedure is a plain function; a test clears it before setting timers.
std::vector<std::pair<uintptr_t, uint64_t>> g_fired;
LRESULT recordTimers(HWND h, uint32_t m, WPARAM w, LPARAM l) {
    if (m == WM_TIMER) {
        g_fired.emplace_back(w, GetTickCount64());
        // Windows timers repeat until killed, so without this the 10 ms timers would fire again
        // within the same advance.
        KillTimer(h, w);
        return 0;
    }
    return DefWindowProcA(h, m, w, l);
}

TEST_F(WindowSystem, ManualTimersFireInOrderAndCallsFromOtherThreadsCount) {
    WNDCLASSEXA cls{};
    cls.lpfnWndProc = recordTimers;
    cls.lpszClassName = "TimerWindow";
    RegisterClassExA(&cls);
    HWND w = CreateWindowExA(0, "TimerWindow", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    uint64_t t0 = GetTickCount64();
    g_fired.clear();
    SetTimer(w, 1, 30, nullptr);
    SetTimer(w, 2, 10, nullptr);
    SetTimer(w, 3, 10, nullptr);
    // The clock goes to t0 + 9, t0 + 24 and t0 + 134. Timers 2 and 3 share the due time t0 + 10
    // and fire in the order they were set; timer 1 follows at t0 + 30. Each sees its own due time
    // as the tick count, not the end of the advance.
    ctl::advance(9);
    EXPECT_TRUE(g_fired.empty());
    ctl::advance(15);
    ASSERT_EQ(g_fired.size(), 2u);
    EXPECT_EQ(g_fired[0], std::make_pair(uintptr_t(2), t0 + 10));
    EXPECT_EQ(g_fired[1], std::make_pair(uintptr_t(3), t0 + 10));
    ctl::advance(110);
    ASSERT_EQ(g_fired.size(), 3u);
    EXPECT_EQ(g_fired[2], std::make_pair(uintptr_t(1), t0 + 30));
    EXPECT_EQ(GetTickCount64(), t0 + 134);

    // The window belongs to the test's thread, so a call from another one is counted and logged by
    // name. The join comes first so that the log is complete when read.
    std::thread([w] { SetWindowPos(w, nullptr, 1, 1, 2, 2, SWP_NOZORDER); }).join();
    EXPECT_EQ(ctl::violations(), 1);
    EXPECT_NE(ctl::violationLog().at(0).find("SetWindowPos"), std::string::npos);
    ctl::reset(); // the counted violation was the point
}

// Counts the notices the layout gives the listener.
struct HierarchyCounter : testsupport::NullPlayerListener {
    std::atomic<int> notices{0};
    void onSubtitleHierarchy() override { ++notices; }
};

// Turns edges into x, y, width, height, the form the layout's results are written in.
std::tuple<int32_t, int32_t, int32_t, int32_t> rectOf(const RECT &r) {
    return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// A prepared player of a 160x120 clip (or its 90-degree rotation) with its
// call log on and the manual clock.
class Views : public WindowSystem {
protected:
    // The base goes first, so the clock is manual before a player exists. If the media is not
    // there, the assertion leaves m_log and c null, and TearDown copes with both.
    void SetUp() override {
        WindowSystem::SetUp();
        ASSERT_TRUE(playertest::PlayerMedia::get().ok());
        m_log = std::make_unique<CallLogScope>();
    }
    void TearDown() override {
        // c is null when SetUp stopped early or the test has dropped its player itself.
        if (c) {
            c->release();
            // The release may finish on a library thread, so the registry can empty a little after
            // release() returns.
            EXPECT_TRUE(waitFor([] {
                std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
                return playerRegistry().empty();
            }));
            // These look at the handles last stored in the fixture. A test that reattaches has to
            // store the current ones again, or a leaked window would go unseen here. A null handle
            // passes.
            EXPECT_FALSE(IsWindow(video));
            EXPECT_FALSE(IsWindow(subtitle));
        }
        c.reset();
        m_log.reset();
        WindowSystem::TearDown();
    }
    // Returns once the player is PREPARED. The listener is set before the source so that it misses
    // no notice. A failed assertion leaves only this helper, and the test goes on.
    void preparePlayer(const char *file = "clip.mp4") {
        c = createPlayer(0, PlayerLogOptions{m_logs.path(), "views", 5, 5});
        ASSERT_TRUE(c);
        c->setPlaybackEventCallback(counter);
        c->setDataSource(playertest::PlayerMedia::get().path(file));
        c->prepare();
        ASSERT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_PREPARED; }));
    }
    // Stores both handles after the attach; either is null if its window could not be made.
    void attach(HWND host) {
        c->attachView(host);
        video = c->videoWindow();
        subtitle = c->subtitleWindow();
    }
    size_t count(const std::string &name) { return callsOf(name).size(); }

    testsupport::TempDir m_logs;
    std::unique_ptr<CallLogScope> m_log;
    std::shared_ptr<HierarchyCounter> counter = std::make_shared<HierarchyCounter>();
    std::shared_ptr<PlayerController> c;
    HWND video = nullptr, subtitle = nullptr;
};

TEST_F(Views, OrdinaryHostWindowsAndLayout) {
    preparePlayer();
    HWND host = ctl::makePlainHost(100, 50, 1000, 1000);
    attach(host);
    auto v = ctl::windowState(video), s = ctl::windowState(subtitle);
    EXPECT_EQ(v.className, "VideoWindowClass");
    EXPECT_EQ(v.title, "video show");
    EXPECT_EQ(v.parent, host);
    EXPECT_EQ(v.style & (WS_CHILD | WS_VISIBLE | WS_CAPTION | WS_THICKFRAME), WS_CHILD | WS_VISIBLE);
    EXPECT_EQ(v.exStyle, WS_EX_NOACTIVATE | WS_EX_TRANSPARENT);
    // The window's user data is the controller's raw address.
    EXPECT_EQ(v.userData, reinterpret_cast<intptr_t>(c.get()));
    EXPECT_EQ(s.className, "SubtitleWindowClass");
    EXPECT_EQ(s.title, "subtitle show");
    EXPECT_EQ(s.owner, video);
    EXPECT_EQ(s.exStyle, WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP | WS_EX_LAYERED | WS_EX_TRANSPARENT);
    EXPECT_TRUE(s.visible && s.blurBehind && s.frameExtended && s.accentSet);
    // A margin of -1 extends the frame over the whole client area.
    EXPECT_EQ(s.frame.cxLeftWidth, -1);
    EXPECT_EQ(s.accentAttribute, 19u);
    EXPECT_EQ(std::tie(s.accent.AccentState, s.accent.AccentFlags), std::make_tuple(2, 2));
    // The subtitle window is top-level, so its rectangle is in screen coordinates and starts at
    // the host's 100, 50. The video window is a child and is checked relative to the host below.
    EXPECT_EQ(rectOf(s.screen), std::make_tuple(100, 50, 1000, 1000));
    // Attaching gives the host's class a black background, which shows where the video leaves
    // bars.
    EXPECT_EQ(ctl::classBackground("PlainHostWindow"),
              reinterpret_cast<uintptr_t>(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(count("zvn_player_attach_view"), 1u);
    EXPECT_EQ(count("zvn_player_attach_subview"), 1u);

    // 4:3 in a square host, fit: the first layout sends the size and the notice.
    c->syncUpdateViewPos(0, 0, 1000, 1000);
    // 1000 wide at 4:3 would be 750 high. The ratio is rounded to slightly above 4/3, so the
    // height comes out just under 750 and drops to 749; y is 251 / 2 = 125. The 1199 further down
    // arises in the same way.
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(0, 125, 1000, 749));
    EXPECT_EQ(callsOf("zvn_player_set_window_size"),
              std::vector<std::string>{"[\"zvn_player_set_window_size\",1000,749]"});
    EXPECT_EQ(counter->notices.load(), 1);
    // Follow mode 9 without clipping: the subtitle covers the client area.
    EXPECT_EQ(rectOf(ctl::windowState(subtitle).screen), std::make_tuple(100, 50, 1000, 1000));
    EXPECT_EQ(callsOf("zvn_player_subtitle_switch_follow").back(),
              "[\"zvn_player_subtitle_switch_follow\",9,1000,1000]");

    // Within 3 pixels of the reported size: reason 2, no size sent again.
    c->syncUpdateViewPos(0, 0, 1003, 1002);
    EXPECT_EQ(count("zvn_player_set_window_size"), 1u);
    c->setScaleMode(2);
    // The rectangle takes the host's real client area of 1000x1000, not the 1003x1002 passed in
    // just before.
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(0, 0, 1000, 1000));
    EXPECT_EQ(count("zvn_player_set_window_size"), 2u);
    c->setScaleMode(1); // fill crops left and right, then top and bottom
    // 1000 * 4 / 3 = 1333 wide, and x is -333 / 2 = -166. In the 1600x900 host the width is the
    // limit instead: 1199 high, y is -299 / 2 = -149.
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(-166, 0, 1333, 1000));
    ctl::moveWindow(host, 100, 50, 1600, 900);
    c->syncUpdateViewPos(0, 0, 1600, 900);
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(0, -149, 1600, 1199));

    // Minimised: only the log line.
    size_t sizes = count("zvn_player_set_window_size"), follows = count("zvn_player_subtitle_switch_follow");
    ctl::minimise(host, true);
    c->setScaleMode(0);
    EXPECT_EQ(count("zvn_player_zvn_player_log"), 0u);
    EXPECT_EQ(callsOf("zvn_player_log").back(), "[\"zvn_player_log\",\"Will Mini\"]");
    EXPECT_EQ(count("zvn_player_set_window_size"), sizes);
    EXPECT_EQ(count("zvn_player_subtitle_switch_follow"), follows);
    ctl::minimise(host, false);
    c->setScaleMode(0);
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(200, 0, 1200, 900));

    // The video window's own moves carry the subtitle window along.
    SetWindowPos(video, nullptr, 10, 20, 300, 200, SWP_NOZORDER);
    EXPECT_EQ(rectOf(ctl::windowState(subtitle).screen), std::make_tuple(110, 70, 300, 200));

    // play shows and stop hides the subtitle window.
    c->stop();
    EXPECT_FALSE(ctl::windowState(subtitle).visible);
    c->play();
    EXPECT_TRUE(ctl::windowState(subtitle).visible);
}

TEST_F(Views, RotatedVideoAndAreaTolerance) {
    preparePlayer("rotated.mp4");
    HWND host = ctl::makePlainHost(0, 0, 1000, 1000);
    attach(host);
    c->syncUpdateViewPos(0, 0, 1000, 1000);
    // Turned by 90 degrees the 160x120 clip is 3:4. That ratio is exact in binary, so the width is
    // a full 750 and x is 125.
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(125, 0, 750, 1000));
    EXPECT_EQ(counter->notices.load(), 1);

    // A subtitle area 3 pixels smaller: the follow call, no notice; 4: both.
    size_t follows = count("zvn_player_subtitle_switch_follow");
    ctl::moveWindow(host, 0, 0, 1000, 997);
    c->syncUpdateViewPos(0, 0, 1000, 997);
    EXPECT_EQ(count("zvn_player_subtitle_switch_follow"), follows + 1);
    EXPECT_EQ(counter->notices.load(), 1);
    ctl::moveWindow(host, 0, 0, 1000, 993);
    c->syncUpdateViewPos(0, 0, 1000, 993);
    EXPECT_EQ(count("zvn_player_subtitle_switch_follow"), follows + 2);
    EXPECT_EQ(counter->notices.load(), 2);
    // The same area again sends nothing; a closed window forces the report.
    c->syncUpdateViewPos(0, 0, 1000, 993);
    EXPECT_EQ(count("zvn_player_subtitle_switch_follow"), follows + 2);
    // Drops what the layout remembers, so the next call reports again although the area has not
    // changed.
    c->notifyWindowClosed();
    EXPECT_EQ(callsOf("zvn_player_log").back(),
              "[\"zvn_player_log\",\"NotifyWindowClosed, Will Resize View size\"]");
    c->syncUpdateViewPos(0, 0, 1000, 993);
    EXPECT_EQ(count("zvn_player_subtitle_switch_follow"), follows + 3);
    EXPECT_EQ(counter->notices.load(), 3);

    // A video outside the client area (no width left): hidden, area (0, 0).
    c->setSubtitleFollowMode(0, false);
    // With a width of 0 there is no video area left for the subtitle to follow.
    ctl::moveWindow(host, 0, 0, 0, 993);
    c->syncUpdateViewPos(0, 0, 0, 993);
    auto s = ctl::windowState(subtitle);
    EXPECT_FALSE(s.visible);
    EXPECT_EQ(rectOf(s.screen), std::make_tuple(0, 0, 0, 0));
    EXPECT_EQ(callsOf("zvn_player_subtitle_switch_follow").back(),
              "[\"zvn_player_subtitle_switch_follow\",0,0,0]");
}

TEST_F(Views, MarginsScaleByTheSubtitleWindowsDpi) {
    preparePlayer();
    HWND host = ctl::makePlainHost(200, 300, 800, 600);
    attach(host);
    // 144 dpi is a scale of 1.5. The left edge is 200 + 10 * 1.5 = 215 and the width 800 - (10 +
    // 30) * 1.5 = 740. The top margin takes 30 from the height, leaving 570. The bottom margin of
    // 40 lifts the area by 60, so y is 300 + 30 - 60 = 270.
    ctl::setDpi(subtitle, 144);
    zvn_subtitle_style style = c->getCurrentSubtitleStyleSetting();
    style.font_margin_vertical = 5;
    c->setSubtitleStyleSetting(style);
    c->setSubtitleFollowMode(1, false);
    c->setSubtitleWindowsMargin(10, 20, 30, 40);
    EXPECT_EQ(rectOf(ctl::windowState(subtitle).screen), std::make_tuple(215, 270, 740, 570));
    EXPECT_EQ(callsOf("zvn_player_subtitle_switch_follow").back(),
              "[\"zvn_player_subtitle_switch_follow\",1,740,570]");

    // Without GetDpiForWindow the screen's device context answers; without
    // that, 1.0.
    ctl::setFeatures({false, true, true, 10});
    ctl::setScreenDpi(192);
    c->setSubtitleWindowsMargin(10, 20, 30, 0);
    EXPECT_EQ(rectOf(ctl::windowState(subtitle).screen), std::make_tuple(220, 340, 720, 560));
    ctl::setFeatures({false, true, false, 10});
    // At scale 1.0 the bottom margin of 1, below the style's vertical margin of 5, does not lift
    // the area: y is 300 + 20.
    c->setSubtitleWindowsMargin(10, 20, 30, 1);
    EXPECT_EQ(rectOf(ctl::windowState(subtitle).screen), std::make_tuple(210, 320, 760, 580));
}

TEST_F(Views, ChromiumHostDefersSubtitleMovesOnTheClock) {
    preparePlayer();
    auto e = ctl::makeElectronHost(100, 100, 1280, 720);
    attach(e.root);
    auto v = ctl::windowState(video), s = ctl::windowState(subtitle);
    EXPECT_EQ(v.className, "STATIC");
    EXPECT_EQ(v.title, "VideoWindow");
    EXPECT_EQ(v.parent, e.root);
    // WS_CLIPSIBLINGS keeps the video from painting over the browser's own child windows beside
    // it.
    EXPECT_EQ(v.style & WS_CLIPSIBLINGS, WS_CLIPSIBLINGS);
    EXPECT_EQ(s.title, "SubtitleWindow");
    EXPECT_EQ(s.owner, e.root); // the root is itself a "Chrome_WidgetWin" match
    EXPECT_EQ(s.userData, reinterpret_cast<intptr_t>(c.get()));

    // The passed size is all zeros, yet the video is laid out in 1280x720, so the area is read
    // from the window: 720 * 4 / 3 = 960 wide, x is 320 / 2 = 160.
    c->syncUpdateViewPos(0, 0, 0, 0); // reason 3: the cache was not valid
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(160, 0, 960, 720));
    EXPECT_EQ(count("zvn_player_set_window_size"), 1u);

    // Two host moves 5 ms apart: the first applies at once, the second 16 ms
    // after the first, by the timer.
    ctl::advance(100);
    ctl::moveWindow(e.root, 110, 100, 1280, 720);
    c->syncUpdateViewPos(0, 0, 0, 0);
    EXPECT_EQ(ctl::windowState(subtitle).screen.left, 110);
    ctl::advance(5);
    ctl::moveWindow(e.root, 120, 100, 1280, 720);
    c->syncUpdateViewPos(0, 0, 0, 0);
    EXPECT_EQ(ctl::windowState(subtitle).screen.left, 110);
    ctl::advance(10);
    EXPECT_EQ(ctl::windowState(subtitle).screen.left, 110);
    ctl::advance(1);
    EXPECT_EQ(ctl::windowState(subtitle).screen.left, 120);
    EXPECT_EQ(count("zvn_player_set_window_size"), 1u); // moves send no size

    // A 1 kHz storm: at most one move per 16 ms, ending on the last position.
    ctl::advance(100);
    int32_t before = ctl::windowState(subtitle).moves;
    // 500 moves come 1 ms apart and end at 120 + 500 = 620 and 100 + 250 = 350. The bounds are 31
    // and 33 moves: one per full 16 ms, and one extra for the move that applies at once.
    for (int i = 1; i <= 500; ++i) {
        ctl::moveWindow(e.root, 120 + i, 100 + i / 2, 1280, 720);
        c->syncUpdateViewPos(0, 0, 0, 0);
        ctl::advance(1);
    }
    // Gives a move still waiting its full delay; without it the last position might not be applied
    // yet.
    ctl::advance(16);
    auto after = ctl::windowState(subtitle);
    EXPECT_LE(after.moves - before, (500 + 16) / 16 + 1);
    EXPECT_GE(after.moves - before, 500 / 16);
    EXPECT_EQ(std::tie(after.screen.left, after.screen.top), std::make_tuple(620, 350));
    EXPECT_FALSE(ctl::timerActive(subtitle, 21831));

    // A resize is laid out at once, the timer stopped.
    ctl::moveWindow(e.root, 620, 350, 1000, 1000);
    c->syncUpdateViewPos(0, 0, 0, 0);
    EXPECT_EQ(rectOf(ctl::windowState(video).relative), std::make_tuple(0, 125, 1000, 749));
}

TEST_F(Views, ReattachDetachAndRetiredSubtitleWindows) {
    // Made without a source, unlike preparePlayer, because attaching the same host again behaves
    // differently in the idle state.
    c = createPlayer(0, PlayerLogOptions{m_logs.path(), "views", 5, 5});
    ASSERT_TRUE(c);
    HWND host = ctl::makePlainHost(0, 0, 640, 480);
    attach(host);
    ASSERT_TRUE(IsWindow(video) && IsWindow(subtitle));
    // Idle: the same host again does nothing.
    c->attachView(host);
    EXPECT_EQ(c->subtitleWindow(), subtitle);
    EXPECT_EQ(count("zvn_player_detach_subview"), 0u);

    c->setDataSource(playertest::PlayerMedia::get().path("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_INITIALIZED; }));
    // With a source set, the same host keeps its video window but gets a new subtitle window. The
    // old one is retired and lives on until the library has answered the detach.
    c->attachView(host);
    EXPECT_EQ(c->videoWindow(), video);
    EXPECT_NE(c->subtitleWindow(), subtitle);
    EXPECT_EQ(count("zvn_player_detach_subview"), 1u);
    HWND retired = subtitle;
    // The library's answer comes on its thread; the window goes on this one.
    EXPECT_TRUE(waitFor([&] {
        // Windows lets only the thread that created a window destroy it, so the library's thread
        // leaves a job behind and this thread has to run it. Waiting without this call would never
        // see the window go.
        c->runPendingViewJobs();
        return !IsWindow(retired);
    }));
    subtitle = c->subtitleWindow();

    // Another host rebuilds both.
    HWND other = ctl::makePlainHost(0, 0, 320, 240);
    HWND firstVideo = video;
    // attach overwrites both stored handles, which is why the first video window was saved above.
    attach(other);
    EXPECT_EQ(ctl::windowState(video).parent, other);
    EXPECT_NE(video, firstVideo);
    EXPECT_FALSE(IsWindow(firstVideo));

    // Detach keeps the windows, hidden and without a parent.
    c->detachView();
    EXPECT_EQ(callsOf("zvn_player_detach_view").back(), "[\"zvn_player_detach_view\",-1]");
    for (HWND w : {c->videoWindow(), c->subtitleWindow()}) {
        auto st = ctl::windowState(w);
        EXPECT_TRUE(st.exists);
        EXPECT_FALSE(st.visible);
        EXPECT_EQ(st.parent, nullptr);
    }
    // Not a window: nothing happens.
    c->attachView(reinterpret_cast<void *>(intptr_t(12345)));
    EXPECT_EQ(c->hostWindow(), nullptr);
    // detachView kept these two windows alive, so they are stored for the checks in TearDown.
    video = c->videoWindow();
    subtitle = c->subtitleWindow();
}

TEST_F(Views, FailuresAndMissingFeaturesDegrade) {
    preparePlayer();
    // No SetWindowCompositionAttribute, and a major version of 5.
    ctl::setFeatures({true, false, true, 5});
    HWND host = ctl::makePlainHost(0, 0, 640, 480);
    ::testing::internal::CaptureStdout();
    // The video window is created first, so it takes the failure, and no subtitle window is tried
    // without it.
    ctl::failNextCreate(1, 8);
    attach(host);
    EXPECT_EQ(video, nullptr);
    EXPECT_EQ(subtitle, nullptr);
    // Another host: the video window is made, its subtitle window fails.
    HWND other = ctl::makePlainHost(0, 0, 640, 480);
    // The single failure was spent on the first host, so both windows are made here.
    c->attachView(other);
    ctl::failNextCreate(0, 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Create video window failed. Error: 8\n"), std::string::npos);
    video = c->videoWindow();
    subtitle = c->subtitleWindow();
    ASSERT_TRUE(IsWindow(video) && IsWindow(subtitle));
    EXPECT_EQ(out.find("Create subtitle window failed"), std::string::npos);
    EXPECT_NE(out.find("no found SetWindowCompositionAttribute\n"), std::string::npos);
    auto s = ctl::windowState(subtitle);
    EXPECT_FALSE(s.blurBehind || s.frameExtended || s.accentSet); // below major version 6, no DWM

    // The subtitle window's procedure.
    EXPECT_EQ(SendMessageA(subtitle, WM_NCHITTEST, 0, 0), HTTRANSPARENT);
    EXPECT_EQ(SendMessageA(subtitle, WM_ERASEBKGND, 0, 0), 1);
    // The two private messages are handed on to the library as its render view and present steps,
    // in the order sent.
    SendMessageA(subtitle, WM_APP + 100, 0, 0);
    SendMessageA(subtitle, WM_APP + 101, 0, 0);
    auto process = callsOf("zvn_player_subtitle_windows_process");
    ASSERT_EQ(process.size(), 2u);
    EXPECT_NE(process[0].find("SET_RENDER_VIEW"), std::string::npos);
    EXPECT_NE(process[1].find("PRESENT_RENDER"), std::string::npos);

    // A subtitle window that cannot be made: the line, no attach_subview, and
    // the layout leaves the windows alone (it needs all three).
    size_t subviews = count("zvn_player_attach_subview");
    HWND third = ctl::makePlainHost(0, 0, 640, 480);
    ::testing::internal::CaptureStdout();
    // The class name limits the failure to the subtitle window; the video window, created before
    // it, still succeeds.
    ctl::failNextCreate(1, 1816, "SubtitleWindowClass");
    c->attachView(third);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Create subtitle window failed. Error: 1816\n"), std::string::npos);
    EXPECT_EQ(count("zvn_player_attach_subview"), subviews);
    video = c->videoWindow();
    subtitle = c->subtitleWindow();
    EXPECT_TRUE(IsWindow(video));
    EXPECT_EQ(subtitle, nullptr);
    // Runs the layout with a null subtitle window. The check is that it returns and TearDown finds
    // no broken window rule.
    c->syncUpdateViewPos(0, 0, 640, 480);
}

TEST_F(Views, FramesReachTheVideoWindowAtItsLaidOutSize) {
    preparePlayer();
    HWND host = ctl::makePlainHost(0, 0, 1000, 1000);
    attach(host);
    c->syncUpdateViewPos(0, 0, 1000, 1000);
    c->play();
    // Frames come in real time from the library's threads, although the tick clock is manual and
    // stands still here.
    ASSERT_TRUE(waitFor([&] { return ctl::windowState(video).frames >= 5; }));
    auto v = ctl::windowState(video);
    EXPECT_EQ(std::tie(v.frameWidth, v.frameHeight), std::make_tuple(1000, 749));
    EXPECT_EQ(ctl::windowState(subtitle).frames, 0);
    c->pause();
    ASSERT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_PAUSED; }));
    // Read only after PAUSED is reached, since a frame drawn between the call and the state change
    // would look like drawing in pause.
    int32_t frames = ctl::windowState(video).frames;
    // Two frame times pass with nothing drawn.
    EXPECT_FALSE(
        waitFor([&] { return ctl::windowState(video).frames != frames; }, std::chrono::milliseconds(120)));
    // The player goes on without a view: it reaches PLAYING, but the kept video window gets no
    // more frames.
    c->detachView();
    c->play();
    ASSERT_TRUE(waitFor([&] { return c->playerState() == ZVN_STATE_PLAYING; }));
    EXPECT_FALSE(
        waitFor([&] { return ctl::windowState(video).frames != frames; }, std::chrono::milliseconds(120)));
}

TEST_F(Views, ReleaseOnAnyThreadDestroysTheWindowsOnTheirOwn) {
    // The modes differ in when and on which thread the library ends the release. In each one the
    // windows are gone when release() returns, while the registry may empty later.
    for (int mode : {VIDORA_RELEASE_ON_LIBRARY_THREAD, VIDORA_RELEASE_INSIDE_CALL, VIDORA_RELEASE_LATER}) {
        vidora_control_set_release_mode(mode);
        preparePlayer();
        HWND host = ctl::makePlainHost(0, 0, 640, 480);
        attach(host);
        c->syncUpdateViewPos(0, 0, 640, 480);
        c->release();
        EXPECT_FALSE(IsWindow(video)) << mode;
        EXPECT_FALSE(IsWindow(subtitle)) << mode;
        // The host belongs to the caller, so the release leaves it alone.
        EXPECT_TRUE(IsWindow(host));
        EXPECT_TRUE(waitFor([] {
            std::lock_guard<std::shared_mutex> lock(playerRegistryMutex());
            return playerRegistry().empty();
        }));
        // Makes TearDown skip its own release, and drops the player before the next round creates
        // another.
        c.reset();
        DestroyWindow(host);
        EXPECT_EQ(ctl::liveWindows(), 0) << mode;
        EXPECT_EQ(ctl::violations(), 0) << mode;
    }
}

} // namespace
