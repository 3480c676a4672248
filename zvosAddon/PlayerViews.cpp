// The video and subtitle windows of a player: making them in the client's
// host window, laying them out by the scale mode and the subtitle follow
// mode, and removing them. Everything here runs on the thread that owns the
// windows (the JavaScript thread); library threads hand their work over with
// runOnViewThread.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "PlayerController.h"

using namespace winui;

namespace {

// The timer is set, killed and recognised by this id, so all three must use the same constant.
constexpr uintptr_t subtitleMoveTimer = 21831;
constexpr const char *kVideoWindowClass = "VideoWindowClass";
constexpr const char *kSubtitleWindowClass = "SubtitleWindowClass";
const char *const kSetRenderView = "SET_RENDER_VIEW";
const char *const kPresentRender = "PRESENT_RENDER";

// Null before the user data is stored and after destroyWindow has cleared it, so callers test the
// result.
PlayerController *controllerOf(HWND window) {
    return reinterpret_cast<PlayerController *>(GetWindowLongPtrA(window, GWLP_USERDATA));
}

void reportCreateFailure(const char *what) {
    std::printf("Create %s window failed. Error: %u\n", what, GetLastError());
    std::fflush(stdout);
}

// Clears the user data first, so no message reaches a controller during the
// destruction.
void destroyWindow(HWND &window) {
    // Accepts null and handles whose window is already gone. The variable ends up null in either
    // case, so calling this twice does no harm.
    if (IsWindow(window)) {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
    window = nullptr;
}

// In screen coordinates. The subtitle window is a popup placed on the screen, while the video
// window is a child placed relative to its parent.
POINT clientOrigin(HWND window) {
    POINT p{0, 0};
    ClientToScreen(window, &p);
    return p;
}

// Left and top of a client rectangle are 0, so right and bottom serve as width and height. If the
// call fails, both are 0.
RECT clientRect(HWND window) {
    RECT r{0, 0, 0, 0};
    GetClientRect(window, &r);
    return r;
}

void prepareVideoWindow(HWND window) {
    auto style = GetWindowLongPtrA(window, GWL_STYLE);
    SetWindowLongPtrA(window, GWL_STYLE, style & ~intptr_t(WS_CAPTION | WS_THICKFRAME));
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
}

// Stores the controller here because subtitleWindowProc, unlike videoWindowProc, does not take it
// from the creation message. Until this has run, that procedure's timer and render messages find
// no controller.
void prepareSubtitleWindow(HWND window, PlayerController *controller) {
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<intptr_t>(controller));
    enableBlurBehind(window);
    applyCompositionAttribute(window);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
}

bool contains(const char *text, const char *part) {
    return std::strstr(text, part) != nullptr;
}

} // namespace

// Looks at the top-level window above the host, since the host itself may be a plain child. The
// result decides which way attachView builds the windows and whether moves are deferred.
bool isChromiumHost(HWND host) {
    HWND root = GetAncestor(host, GA_ROOT);
    if (!root) {
        return false;
    }
    char cls[256] = {0}, title[256] = {0};
    GetClassNameA(root, cls, sizeof cls);
    GetWindowTextA(root, title, sizeof title);
    return contains(cls, "Chrome") || contains(cls, "Electron") || contains(title, "Electron");
}

// Depth-first search that tests a window before its children and returns the first match. A root
// whose class is Chrome_WidgetWin_1 is returned itself, without a look at its children.
HWND findRenderWidgetWindow(HWND root) {
    if (!root) {
        return nullptr;
    }
    char cls[256] = {0};
    GetClassNameA(root, cls, sizeof cls);
    for (const char *name :
         {"Chrome_RenderWidgetHostHWND", "Chrome_WidgetWin", "Chrome_Widget", "WebContents"}) {
        if (contains(cls, name)) {
            return root;
        }
    }
    for (HWND child = GetWindow(root, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (HWND found = findRenderWidgetWindow(child)) {
            return found;
        }
    }
    return nullptr;
}

void enableBlurBehind(HWND window) {
    // Desktop composition came with version 6, so older systems have nothing to set up.
    if (GetOsMajorVersion() < 6) {
        return;
    }
    DWM_BLURBEHIND blur{DWM_BB_ENABLE, true, nullptr, false};
    DwmEnableBlurBehindWindow(window, &blur);
    // A negative margin extends the frame over the whole client area.
    MARGINS margins{-1, 0, 0, 0};
    DwmExtendFrameIntoClientArea(window, &margins);
}

void applyCompositionAttribute(HWND window) {
    // Looked up at run time because the function may be absent. In that case the window is still
    // used, without the effect.
    SetWindowCompositionAttributeFn set = LookupSetWindowCompositionAttribute();
    if (!set) {
        std::printf("no found SetWindowCompositionAttribute\n");
        std::fflush(stdout);
        return;
    }
    ACCENT_POLICY accent{2, 2, 0, 0};
    WINDOWCOMPOSITIONATTRIBDATA data{19, &accent, sizeof accent};
    set(window, &data);
}

void registerWindowClasses() {
    // Both procedures need the same signature, or the braced list would not deduce a single pair
    // type.
    for (auto [name, proc] : {std::pair{kVideoWindowClass, &videoWindowProc},
                              std::pair{kSubtitleWindowClass, &subtitleWindowProc}}) {
        WNDCLASSEXA cls{};
        cls.style = CS_HREDRAW | CS_VREDRAW;
        cls.lpfnWndProc = proc;
        cls.hInstance = GetModuleHandleA(nullptr);
        cls.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        cls.lpszClassName = name;
        RegisterClassExA(&cls); // "already exists" is fine
    }
}

LRESULT videoWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto *cs = reinterpret_cast<const CREATESTRUCTA *>(lParam);
        // The creation parameter is the controller passed to CreateWindowExA. Storing it this
        // early lets the move and size messages that follow find it.
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<intptr_t>(cs->lpCreateParams));
    } else if (message == WM_MOVE || message == WM_SIZE) {
        if (PlayerController *c = controllerOf(window)) {
            // Keeps the subtitle popup over the video. A child gets these messages when its place
            // in the parent changes, not when the top-level window is dragged, so that case is
            // left to the layout calls.
            c->followVideoWindow();
        }
    }
    // The destroy message too: the video window never ends the message loop.
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT subtitleWindowProc(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCHITTEST:
        // Lets mouse input fall through to the window below.
        return HTTRANSPARENT;
    case WM_ERASEBKGND:
        // Reports the background as erased, so nothing is painted behind the subtitles.
        return 1;
    case WM_TIMER:
        if (wParam == subtitleMoveTimer) {
            // Window timers repeat until killed, and one deferred move needs a single tick.
            KillTimer(window, subtitleMoveTimer);
            if (PlayerController *c = controllerOf(window)) {
                c->applyPendingSubtitleMove();
            }
            return 0;
        }
        break;
    case WM_APP + 100:
    case WM_APP + 101:
        if (PlayerController *c = controllerOf(window)) {
            // Runs on the thread that owns the subtitle window, whichever thread sent the message.
            zvn_player_subtitle_windows_process(c->handle(),
                                                message == WM_APP + 100 ? kSetRenderView : kPresentRender);
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Computes the video's place within a client area of W by H. The output is filled in both cases;
// false means that no aspect ratio was usable and the output is the whole area. A 1920x1080 video
// in a 1000x1000 area gives 1000x562 at y 219 in mode 0, and 1777x1000 at x -388 in mode 1.
bool layoutVideoRect(int32_t mode, int32_t W, int32_t H, int32_t vw, int32_t vh, int32_t rotation,
                     VideoRect &out) {
    out = VideoRect{0, 0, W, H};
    // No usable aspect ratio: the caller fills the client area.
    if (vw <= 0 || vh <= 0 || H <= 0) {
        return false;
    }
    // Brings negative and large angles into 0 to 359: -90 becomes 270 and 450 becomes 90. A
    // quarter turn swaps the sides, so 1920x1080 is laid out as 1080x1920.
    int32_t r = ((rotation % 360) + 360) % 360;
    if (r == 90 || r == 270) {
        std::swap(vw, vh);
    }
    const float videoAspect = float(double(vw) / double(vh));
    const float hostAspect = float(double(W) / double(H));
    // Centres the largest rectangle of the given aspect that fits inside the area. Sizes are cut,
    // not rounded: 16:9 in 800x600 gives a height of 449, because the float for 16/9 lies slightly
    // above the true value.
    auto fitTo = [&](float aspect) {
        if (aspect > hostAspect) {
            out.h = int32_t(double(W) / double(aspect));
            out.y = (H - out.h) / 2;
        } else {
            out.w = int32_t(double(aspect) * double(H));
            out.x = (W - out.w) / 2;
        }
    };
    switch (mode) {
    case 0:
        fitTo(videoAspect);
        break;
    case 1:
        // The comparison leads to the opposite side from fitTo: the video covers the area and its
        // excess hangs over the edges, which makes x or y negative.
        if (videoAspect > hostAspect) {
            out.w = int32_t(float(H) * videoAspect);
            out.x = (W - out.w) / 2;
        } else {
            out.h = int32_t(double(W) / double(videoAspect));
            out.y = (H - out.h) / 2;
        }
        break;
    case 3:
        // This and the other fixed shapes ignore the video's own aspect, yet the size check above
        // still has to pass.
        fitTo(16.0f / 9.0f);
        break;
    case 4:
        fitTo(4.0f / 3.0f);
        break;
    case 5:
        fitTo(1.6f);
        break;
    case 6:
        fitTo(1.25f);
        break;
    case 7:
        fitTo(21.0f / 9.0f);
        break;
    default: // 2 and any other value: the whole client area
        break;
    }
    return true;
}

PlayerController::~PlayerController() {
    // A window can be destroyed only by the thread that created it.
    if (onViewThread()) {
        destroyViews();
    }
}

// Before the first attach no thread is recorded and any caller qualifies. runOnViewThread is
// stricter: it needs an exact match to run a job directly.
bool PlayerController::onViewThread() const {
    return m_viewThread == std::thread::id() || m_viewThread == std::this_thread::get_id();
}

// Runs the job at once on the owning thread; elsewhere it queues the job and asks the poster to
// wake that thread. Without a poster the job waits for the next call that runs the pending jobs,
// such as updateLayout.
void PlayerController::runOnViewThread(std::function<void()> job) {
    // Without windows yet, no thread owns them: the job waits for the caller
    // of release() or the next window operation.
    if (m_viewThread == std::this_thread::get_id()) {
        job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_viewJobsMutex);
        m_viewJobs.push_back(std::move(job));
    }
    MainThreadPoster poster;
    {
        std::lock_guard<std::mutex> lock(m_posterMutex);
        // Copied out so that the poster is called without the lock and may itself use the
        // controller.
        poster = m_mainThreadPoster;
    }
    if (poster) {
        // The posted call must not keep the controller alive, nor touch it once it is gone.
        std::weak_ptr<PlayerController> weak = weak_from_this();
        poster([weak] {
            if (auto self = weak.lock()) {
                self->runPendingViewJobs();
            }
        });
    }
}

void PlayerController::runPendingViewJobs() {
    if (!onViewThread()) {
        return;
    }
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> lock(m_viewJobsMutex);
        // The list is emptied under the lock and run outside it. A job can thus queue another
        // without deadlock; the new one waits for the next run.
        jobs.swap(m_viewJobs);
    }
    for (auto &job : jobs) {
        job();
    }
}

void PlayerController::destroyViews() {
    // Retired subtitle windows whose answers have not come go too.
    std::unordered_map<uint32_t, std::function<void()>> retired;
    {
        std::lock_guard<std::mutex> lock(m_viewDetachMutex);
        // Taken out in one step, so the actions run without the lock and are no longer filed for a
        // later answer.
        retired.swap(m_viewDetachRequests);
    }
    for (auto &[id, action] : retired) {
        action();
    }
    // Comes after the retired actions, because with no recorded view thread they only queue their
    // work.
    runPendingViewJobs();
    if (IsWindow(m_subtitleWindow)) {
        stopSubtitleMoves();
    }
    destroyWindow(m_subtitleWindow);
    destroyWindow(m_videoWindow);
    // These two windows belong to the client, so they are forgotten and not destroyed.
    m_renderWidgetWindow = nullptr;
    m_hostWindow = nullptr;
}

void PlayerController::stopSubtitleMoves() {
    if (IsWindow(m_subtitleWindow)) {
        KillTimer(m_subtitleWindow, subtitleMoveTimer);
    }
    // KillTimer does not remove a timer message already in the queue. With the flag cleared, such
    // a message finds nothing to apply.
    m_pendingMove.store(false);
    // Zero stands for no recent move, so the next scheduled one is applied without waiting.
    m_lastSubtitleMove = 0;
}

// Gives up the subtitle window in two steps: the member is cleared now, so a new window can be
// made, but the old one lives until the library answers or destroyViews runs. The library may
// still be drawing into it.
void PlayerController::retireSubtitleWindow() {
    // Must come before the member is cleared, since the timer is killed through that handle.
    stopSubtitleMoves();
    HWND retired = m_subtitleWindow;
    m_subtitleWindow = nullptr;
    uint32_t id = nextRequestId();
    {
        std::lock_guard<std::mutex> lock(m_viewDetachMutex);
        // The library's answer comes on one of its threads; the window goes
        // on its own thread.
        m_viewDetachRequests[id] = [this, retired] {
            // Captures the old handle by value, because the member may already name the new window
            // when the job runs.
            runOnViewThread([retired] {
                // A captured value is const here, while destroyWindow needs a variable it can set
                // to null.
                HWND w = retired;
                destroyWindow(w);
            });
        };
    }
    // Called after the request is filed and the lock released, as the answer can arrive on another
    // thread right away.
    zvn_player_detach_subview(m_handle, int32_t(id));
}

// Makes the subtitle popup over the screen rectangle of the video window, so that window must
// exist. On failure the member stays null and the caller skips the attach.
void PlayerController::makeOrdinarySubtitleWindow() {
    registerWindowClasses();
    RECT r{0, 0, 0, 0};
    GetWindowRect(m_videoWindow, &r);
    m_subtitleWindow =
        CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP | WS_EX_LAYERED | WS_EX_TRANSPARENT,
                        kSubtitleWindowClass, "subtitle show", WS_POPUP, r.left, r.top, r.right - r.left,
                        r.bottom - r.top, m_videoWindow, nullptr, GetModuleHandleA(nullptr), this);
    if (!m_subtitleWindow) {
        reportCreateFailure("subtitle");
        return;
    }
    prepareSubtitleWindow(m_subtitleWindow, this);
}

// Builds or refreshes the windows for a host. An ordinary host gets a video child with its own
// window class; in a Chromium host the video window is a STATIC child and the subtitle popup hangs
// on the render widget. In both cases the subtitle window is remade on each pass that gets this
// far.
void PlayerController::attachView(void *hostValue) {
    runPendingViewJobs();
    HWND host = static_cast<HWND>(hostValue);
    if (!IsWindow(host)) {
        return;
    }
    if (host != m_hostWindow) {
        // Windows belong to the thread that creates them, so from here on other threads hand their
        // jobs to this one.
        m_viewThread = std::this_thread::get_id();
        m_hostWindow = host;
        // The cached size is that of the previous host. Dropping it makes the next
        // syncUpdateViewPos count as a size change.
        m_hostCacheValid = false;
        // Changes the window class, so other windows of the host's class in this process get the
        // black background too.
        SetClassLongPtrA(host, GCLP_HBRBACKGROUND, reinterpret_cast<uintptr_t>(GetStockObject(BLACK_BRUSH)));
        m_chromiumHost = isChromiumHost(host);
        if (m_chromiumHost) {
            HWND root = GetAncestor(host, GA_ROOT);
            m_renderWidgetWindow = findRenderWidgetWindow(root);
            if (m_renderWidgetWindow) {
                destroyWindow(m_videoWindow);
                RECT rc = clientRect(root);
                // STATIC is a system class, so videoWindowProc does not run for this window and
                // the layout code has to move the subtitle window itself.
                m_videoWindow = CreateWindowExA(WS_EX_TRANSPARENT, "STATIC", "VideoWindow",
                                                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, rc.right,
                                                rc.bottom, root, nullptr, GetModuleHandleA(nullptr), nullptr);
                if (m_videoWindow) {
                    prepareVideoWindow(m_videoWindow);
                } else {
                    reportCreateFailure("video");
                }
            }
        } else {
            m_renderWidgetWindow = nullptr;
            destroyWindow(m_videoWindow);
            registerWindowClasses();
            RECT rc = clientRect(host);
            m_videoWindow = CreateWindowExA(WS_EX_NOACTIVATE | WS_EX_TRANSPARENT, kVideoWindowClass,
                                            "video show", WS_CHILD | WS_VISIBLE, 0, 0, rc.right, rc.bottom,
                                            host, nullptr, GetModuleHandleA(nullptr), this);
            if (m_videoWindow) {
                prepareVideoWindow(m_videoWindow);
                zvn_player_attach_view(m_handle, m_videoWindow);
            } else {
                reportCreateFailure("video");
            }
        }
    } else {
        // The same host again: the windows are refreshed only in states 1, 2 and 7, otherwise the
        // call changes nothing.
        int32_t state = m_playerState.load();
        if (state != 1 && state != 2 && state != 7) {
            return;
        }
    }
    if (IsWindow(m_videoWindow)) {
        // The Chromium video window was created under the root window and moves under the host
        // here.
        SetParent(m_videoWindow, host);
        ShowWindow(m_videoWindow, SW_SHOW);
    }
    if (m_subtitleWindow) {
        retireSubtitleWindow();
    }
    if (m_handle && m_videoWindow) {
        // A Chromium host without a render widget is treated like an ordinary one for the
        // subtitles.
        if (!m_chromiumHost || !m_renderWidgetWindow) {
            if (IsWindow(m_videoWindow)) {
                makeOrdinarySubtitleWindow();
            }
            if (m_subtitleWindow) {
                zvn_player_attach_subview(m_handle, m_subtitleWindow);
            }
        } else {
            zvn_player_attach_view(m_handle, m_videoWindow);
            destroyWindow(m_subtitleWindow);
            registerWindowClasses();
            RECT rc = clientRect(host);
            m_subtitleWindow = CreateWindowExA(
                WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP | WS_EX_LAYERED | WS_EX_TRANSPARENT,
                kSubtitleWindowClass, "SubtitleWindow", WS_POPUP, 0, 0, rc.right, rc.bottom,
                m_renderWidgetWindow, nullptr, GetModuleHandleA(nullptr), nullptr);
            if (m_subtitleWindow) {
                prepareSubtitleWindow(m_subtitleWindow, this);
                zvn_player_attach_subview(m_handle, m_subtitleWindow);
            } else {
                reportCreateFailure("subtitle");
            }
        }
    }
    if (m_subtitleWindow) {
        // The new window may have the size last reported. The flag makes the next complete layout
        // notify the listener all the same.
        m_forceHierarchyNotice = true;
    }
}

// Hides the windows and takes them off the host, but keeps them. The next attachView replaces the
// video window and retires the subtitle window.
void PlayerController::detachView() {
    runPendingViewJobs();
    if (IsWindow(m_subtitleWindow)) {
        KillTimer(m_subtitleWindow, subtitleMoveTimer);
    }
    m_pendingMove.store(false);
    m_lastSubtitleMove = 0;
    m_hostCacheValid = false;
    m_chromiumHost = false;
    if (m_handle) {
        // The library lets go of the view before its window is moved and hidden. No request is
        // filed under -1.
        zvn_player_detach_view(m_handle, -1);
    }
    for (HWND w : {m_videoWindow, m_subtitleWindow}) {
        if (IsWindow(w)) {
            SetParent(w, nullptr);
            ShowWindow(w, SW_HIDE);
        }
    }
    // Makes later layouts return early, and makes the next attach count as a new host even if it
    // is the same window.
    m_hostWindow = nullptr;
}

void PlayerController::syncUpdateViewPos2(int32_t event) {
    // The event is used as the layout reason unchanged: 0 does nothing, 2 is a move, and 1 or 3
    // may also report a new video size.
    updateLayout(m_scaleMode, event);
}

void PlayerController::syncUpdateViewPos(int32_t, int32_t, int32_t width, int32_t height) {
    int32_t reason = 2;
    // Under Chromium the host is measured here and the arguments are ignored.
    if (m_chromiumHost) {
        if (!IsWindow(m_hostWindow)) {
            return;
        }
        RECT rc = clientRect(m_hostWindow);
        POINT origin = clientOrigin(m_hostWindow);
        if (rc.right < 1 || rc.bottom < 1) {
            return;
        }
        bool sizeChanged =
            !m_hostCacheValid || rc.right != m_hostCacheWidth || rc.bottom != m_hostCacheHeight;
        // Has to be worked out before the cache is overwritten below. A size change takes
        // precedence over a move.
        bool moved = origin.x != m_hostCacheOrigin.x || origin.y != m_hostCacheOrigin.y;
        m_hostCacheWidth = rc.right;
        m_hostCacheHeight = rc.bottom;
        m_hostCacheOrigin = origin;
        m_hostCacheValid = true;
        reason = sizeChanged ? 3 : moved ? 2 : 1;
    } else {
        // Differences under 4 pixels count as a move. With 640x360 last reported, 642x362 gives
        // reason 2 and 644x360 gives 3.
        reason = width == 0 || height == 0 || std::abs(width - m_lastReportedWidth) >= 4 ||
                         std::abs(height - m_lastReportedHeight) >= 4
                     ? 3
                     : 2;
    }
    updateLayout(m_scaleMode, reason);
}

// Puts the subtitle window over the video window's screen rectangle. It runs from the video
// window's messages and from the fallback branch of updateLayout.
void PlayerController::followVideoWindow() {
    if (!IsWindow(m_subtitleWindow)) {
        return;
    }
    RECT r{0, 0, 0, 0};
    GetWindowRect(m_videoWindow, &r);
    SetWindowPos(m_subtitleWindow, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Places the video window, then the subtitle window by the follow mode, and last reports what
// changed. Needs the host, video and subtitle windows all alive. Pending jobs run even for reason
// 0.
void PlayerController::updateLayout(int32_t mode, int32_t reason) {
    runPendingViewJobs();
    if (reason == 0) {
        return;
    }
    if (!IsWindow(m_hostWindow) || !IsWindow(m_videoWindow) || !IsWindow(m_subtitleWindow)) {
        return;
    }
    // When a Chromium host only moves, the video child moves along with it. Only the subtitle
    // popup needs a new place, and those moves are spaced out by scheduleSubtitleMove.
    const bool deferred = m_chromiumHost && reason == 2;
    if (!deferred) {
        // A move still waiting from before would otherwise undo the placement made below.
        stopSubtitleMoves();
    }
    // Returns before a minimised host's client size can be reported as the video size.
    if (IsIconic(m_hostWindow)) {
        zvn_player_log(m_handle, "Will Mini");
        return;
    }
    RECT rc = clientRect(m_hostWindow);
    const int32_t W = rc.right, H = rc.bottom;
    std::shared_ptr<VideoParams> params = getCurrentVideoParams();
    VideoRect v{0, 0, W, H};
    if (!params || !layoutVideoRect(mode, W, H, params->width, params->height, params->rotation, v)) {
        if (!deferred) {
            // With no usable video size the video fills the host. This branch returns before the
            // reports, so a forced hierarchy notice stays set for a later layout.
            SetWindowPos(m_videoWindow, nullptr, 0, 0, W, H, SWP_NOACTIVATE);
            // Needed for the STATIC video window, whose messages do not reach videoWindowProc.
            followVideoWindow();
        } else {
            RECT r{0, 0, 0, 0};
            GetWindowRect(m_videoWindow, &r);
            scheduleSubtitleMove(r.left, r.top);
        }
        return;
    }
    if (!deferred) {
        // An ordinary video window sends its own move and size messages during this call, which
        // place the subtitle window over it. The follow mode below then has the last word.
        SetWindowPos(m_videoWindow, nullptr, v.x, v.y, v.w, v.h, SWP_NOACTIVATE);
    }
    const POINT origin = clientOrigin(m_hostWindow);
    // Kept for the comparison at the end, where a changed mode is reported even if the area is the
    // same.
    const int32_t oldApplied = m_appliedFollowMode;
    m_appliedFollowMode = m_requestedFollowMode;
    int32_t areaW = 0, areaH = 0;
    switch (m_appliedFollowMode) {
    case 0:
        placeSubtitleClipped(origin, W, H, v, deferred, areaW, areaH);
        break;
    case 1:
        placeSubtitleDpiScaled(origin, W, H, deferred, areaW, areaH);
        break;
    case 9:
        if (m_clipForFollowMode9.load()) {
            placeSubtitleClipped(origin, W, H, v, deferred, areaW, areaH);
        } else {
            placeSubtitleDpiScaled(origin, W, H, deferred, areaW, areaH);
        }
        break;
    // Other modes leave the subtitle window alone and the area at 0 by 0.
    default:
        break;
    }
    if (v.w < 0 || v.h < 0) {
        return;
    }
    // A plain move does not report. A size that differs then stays unrecorded and is reported by
    // the next layout with reason 1 or 3.
    if ((v.w != m_lastReportedWidth || v.h != m_lastReportedHeight) && (reason == 1 || reason == 3)) {
        m_lastReportedWidth = v.w;
        m_lastReportedHeight = v.h;
        zvn_player_set_window_size(m_handle, v.w, v.h);
    }
    // Compares with the area last given to the library, so it must run before that record is
    // updated below. Going from 640 to 642 wide updates the library without a notice, and 645 is
    // then measured against 642.
    if (std::abs(areaH - m_reportedSubtitleHeight) >= 4 || std::abs(areaW - m_reportedSubtitleWidth) >= 4 ||
        m_forceHierarchyNotice) {
        if (auto l = listener()) {
            l->onSubtitleHierarchy();
        }
        m_forceHierarchyNotice = false;
    }
    if (areaW != m_reportedSubtitleWidth || areaH != m_reportedSubtitleHeight ||
        m_appliedFollowMode != oldApplied) {
        m_reportedSubtitleWidth = areaW;
        m_reportedSubtitleHeight = areaH;
        zvn_player_subtitle_switch_follow(m_handle, m_appliedFollowMode, areaW, areaH);
    }
}

void PlayerController::placeSubtitleClipped(POINT origin, int32_t W, int32_t H, const VideoRect &v,
                                            bool deferred, int32_t &areaW, int32_t &areaH) {
    // The overlap of the host's client area and the video, in screen coordinates. With the host at
    // (100, 50), an area of 1000x1000 and a video of 1000x562 at y 219, top is 269 and bottom 831,
    // so the area is 1000x562.
    const int32_t left = std::max(origin.x, origin.x + v.x);
    const int32_t top = std::max(origin.y, origin.y + v.y);
    const int32_t right = std::min(origin.x + W, origin.x + v.x + v.w);
    const int32_t bottom = std::min(origin.y + H, origin.y + v.y + v.h);
    if (right > left && bottom > top) {
        areaW = right - left;
        areaH = bottom - top;
        if (deferred) {
            // Only the position is deferred; the window keeps its size until a layout that is not
            // deferred.
            scheduleSubtitleMove(left, top);
        } else {
            SetWindowPos(m_subtitleWindow, nullptr, left, top, areaW, areaH, SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return;
    }
    areaW = areaH = 0;
    // The video lies wholly outside the host, so a waiting move is dropped before the window is
    // hidden.
    stopSubtitleMoves();
    SetWindowPos(m_subtitleWindow, nullptr, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW);
}

void PlayerController::placeSubtitleDpiScaled(POINT origin, int32_t W, int32_t H, bool deferred,
                                              int32_t &areaW, int32_t &areaH) {
    // With this flag set the subtitle window covers the whole client area and the margins are
    // ignored.
    if (m_clipForFollowMode9.load()) {
        areaW = W;
        areaH = H;
        if (deferred) {
            scheduleSubtitleMove(origin.x, origin.y);
        } else {
            SetWindowPos(m_subtitleWindow, nullptr, origin.x, origin.y, W, H, SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return;
    }
    float scale = 1.0f;
    if (GetDpiForWindowFn dpiFor = LookupGetDpiForWindow()) {
        // 96 dots per inch is a scale of 1, so 144 gives 1.5 and a margin of 20 becomes 30 pixels.
        // Without the per-window lookup the screen's value is used.
        scale = float(dpiFor(m_subtitleWindow)) / 96.0f;
    } else if (HDC dc = GetDC(nullptr)) {
        scale = float(GetDeviceCaps(dc, LOGPIXELSX)) / 96.0f;
        ReleaseDC(nullptr, dc);
    }
    const auto scaled = [scale](int32_t v) { return int32_t(float(v) * scale); };
    int32_t x = origin.x + scaled(m_marginLeft);
    int32_t y = origin.y + scaled(m_marginTop);
    const int32_t width = W - scaled(m_marginLeft + m_marginRight);
    const int32_t height = H - scaled(m_marginTop);
    const zvn_subtitle_style style = getCurrentSubtitleStyleSetting();
    // The style's vertical margin is a percentage of the host height: 5 with a height of 1000
    // gives 50 pixels.
    const int32_t margin = int32_t(double(H) * style.font_margin_vertical / 100.0);
    if (margin < scaled(m_marginBottom)) {
        // Moves the window up when the style's margin is smaller than the scaled bottom margin.
        // With a margin of 50, top 20, bottom 60 and scale 1.5, the test is 50 < 90 and y drops by
        // 120 - 50 = 70.
        y -= int32_t(float(m_marginTop + m_marginBottom) * scale - float(margin));
    }
    // If the margins leave no room, the window stays as it is and the caller's area remains 0 by
    // 0.
    if (width > 0 && height > 0) {
        areaW = width;
        areaH = height;
        if (deferred) {
            scheduleSubtitleMove(x, y);
        } else {
            SetWindowPos(m_subtitleWindow, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        }
    }
}

// Limits subtitle moves to about one in 16 milliseconds while a host is dragged. The newest
// position overwrites a waiting one, so steps in between are skipped but the last one is applied.
void PlayerController::scheduleSubtitleMove(int32_t x, int32_t y) {
    if (!IsWindow(m_subtitleWindow)) {
        return;
    }
    m_pendingMoveX = x;
    m_pendingMoveY = y;
    m_pendingMove.store(true);
    const uint64_t now = GetTickCount64();
    if (m_lastSubtitleMove != 0 && now - m_lastSubtitleMove < 16) {
        // With the last move at 1000 and the time now 1010, the timer is asked for 6 milliseconds.
        // Setting it again replaces the running one. If it cannot be set, the move is applied at
        // once below.
        if (SetTimer(m_subtitleWindow, subtitleMoveTimer, uint32_t(m_lastSubtitleMove + 16 - now), nullptr)) {
            return;
        }
    } else {
        // The move is made right now, so a timer left from an earlier request has nothing to do.
        KillTimer(m_subtitleWindow, subtitleMoveTimer);
    }
    applyPendingSubtitleMove();
}

void PlayerController::applyPendingSubtitleMove() {
    // Taking the flag and clearing it in one step means a request is applied once, whether the
    // timer or a direct call gets here first.
    if (!m_pendingMove.exchange(false) || !IsWindow(m_subtitleWindow)) {
        return;
    }
    if (SetWindowPos(m_subtitleWindow, nullptr, m_pendingMoveX, m_pendingMoveY, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_NOACTIVATE)) {
        // Recorded only after a successful move, so a failed one does not delay the next.
        m_lastSubtitleMove = GetTickCount64();
    }
}

void PlayerController::notifyWindowClosed() {
    // With the recorded width at 0, the next layout that finds a subtitle area sends it to the
    // library again, even if its size is unchanged.
    m_reportedSubtitleWidth = 0;
    zvn_player_log(m_handle, "NotifyWindowClosed, Will Resize View size");
}

// The window is not recorded in the controller, so destroyViews leaves it alone.
void PlayerController::attachExtraSubview(void *window, int32_t index) {
    zvn_player_attach_addsubview(m_handle, window, index);
}

void PlayerController::detachExtraSubview(int32_t index) {
    zvn_player_detach_rmsubview(m_handle, index);
}
