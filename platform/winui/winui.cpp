// The in-memory window system. One lock guards the tables; it is never held
// while a window procedure runs, since procedures call back in.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "winui.h"
#include "winui_control.h"

namespace winui {
namespace {

// Simulates the part of the Windows windowing API that a host and its child windows need, with no
// real windows behind it. Handles are plain ids looked up in one process-wide System, and public
// calls lock its mutex, find the window and read or change its record. Messages go out through
// send, which fetches the procedure under the lock and calls it after unlocking. The mutex is not
// recursive, so a function must leave its locked scope before it calls another public one. The
// control namespace builds hosts, drives the clock and timers, injects failures and reports
// recorded state.
struct Timer {
    uint64_t due = 0;
    uint32_t interval = 0;
    uint64_t order = 0;
};

// One window's whole state. The WS_VISIBLE bit is kept out of style and lives in visible; readers
// of the style merge it back in. Parent and children must agree, so a change to one side goes with
// a change to the other under the same lock.
struct Window {
    int32_t id = 0;
    std::string className, title;
    uint32_t style = 0, exStyle = 0;
    HWND parent = nullptr, owner = nullptr;
    int32_t x = 0, y = 0, w = 0, h = 0; // relative to the parent's client area, or the screen
    bool visible = false, minimised = false;
    intptr_t userData = 0;
    WNDPROC proc = nullptr;
    // The creating thread, against which find checks later calls.
    std::thread::id thread;
    std::vector<HWND> children; // in z-order, top first
    uint32_t dpi = 96;
    std::map<uintptr_t, Timer> timers;
    // What calls such as blur, accent and frame presentation recorded; windowState copies it and
    // fills in the rest.
    control::WindowState extra;
};

struct ClassInfo {
    WNDCLASSEXA cls{};
    uintptr_t background = 0;
};

// All shared state, guarded by mutex. The functions that take a System reference expect the caller
// to hold the lock already.
struct System {
    std::mutex mutex;
    std::unordered_map<int32_t, Window> windows;
    std::map<std::string, ClassInfo> classes;
    // Grows by 4 for each window (0x10010, 0x10014, ...) and is not set back by reset, so a stale
    // handle does not come to name a new window.
    int32_t nextId = 0x10010;
    bool manualClock = false;
    uint64_t manualTick = 1000000;
    // A running stamp that orders timers with the same due time.
    uint64_t timerOrder = 0;
    control::Features features;
    int32_t screenDpi = 96;
    // Creations still to fail with failError; an empty failClass matches every class.
    int32_t failCount = 0;
    uint32_t failError = 0;
    std::string failClass;
    int32_t violations = 0;
    std::vector<std::string> violationLog;
};

// Built on first use and deliberately kept on the heap without being deleted, so it stays usable
// while other static objects are destroyed at exit. STATIC is predefined, so windows of that class
// need no registration.
System &sys() {
    static System *s = [] {
        auto *s = new System;
        s->classes["STATIC"].cls.lpfnWndProc = DefWindowProcA;
        return s;
    }();
    return *s;
}

// Kept per thread, so it needs no lock and one thread's failure does not show up in another's
// GetLastError. Successful calls leave it as it was.
thread_local uint32_t lastError = 0;

// A handle is just the id in pointer form and must never be dereferenced; handleOf is the inverse.
int32_t idOf(HWND h) {
    return int32_t(reinterpret_cast<intptr_t>(h));
}
HWND handleOf(int32_t id) {
    return reinterpret_cast<HWND>(intptr_t(id));
}

uint64_t tickLocked(System &s) {
    if (s.manualClock) {
        return s.manualTick;
    }
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The window, checked for the calling thread; null (and the last error set)
// when it does not exist.
Window *find(System &s, HWND h, const char *call, bool checkThread = true) {
    auto it = s.windows.find(idOf(h));
    if (it == s.windows.end()) {
        lastError = ERROR_INVALID_WINDOW_HANDLE;
        return nullptr;
    }
    // A call from another thread is counted and logged but still carried out, so the caller gets
    // the window either way. Lookups that are allowed from anywhere pass false.
    if (checkThread && it->second.thread != std::this_thread::get_id()) {
        ++s.violations;
        std::ostringstream line;
        line << call << " on window " << idOf(h) << " (" << it->second.className << ") from another thread";
        s.violationLog.push_back(line.str());
    }
    return &it->second;
}

// Adds up positions along the parent chain and stops after the first window without WS_CHILD,
// whose position already counts from the screen. A child at (10, 20) in a top-level window at
// (100, 50) gives (110, 70).
POINT clientOriginLocked(System &s, HWND h) {
    POINT p{0, 0};
    while (h) {
        auto it = s.windows.find(idOf(h));
        if (it == s.windows.end()) {
            break;
        }
        p.x += it->second.x;
        p.y += it->second.y;
        h = (it->second.style & WS_CHILD) ? it->second.parent : nullptr;
    }
    return p;
}

// Messages a call sends as part of its work are counted with the call, not
// again.
LRESULT send(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam, bool checkThread = false) {
    WNDPROC proc = nullptr;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window *w = find(s, h, "SendMessageA", checkThread);
        if (!w) {
            return 0;
        }
        // Only the procedure pointer is taken out of the lock; the window itself may be gone by
        // the time the procedure runs, so w must not be used below.
        proc = w->proc;
    }
    return proc ? proc(h, message, wParam, lParam) : DefWindowProcA(h, message, wParam, lParam);
}

// Packs two 16-bit halves, height high and width low: 640 by 360 gives 0x01680280. The casts
// through uint16_t keep a negative value from spilling into the other half; -8 becomes 0xFFF8.
LPARAM packSize(int32_t w, int32_t h) {
    return LPARAM((uint32_t(uint16_t(h)) << 16) | uint16_t(w));
}

// Builds the full destruction list while the lock is held, before any procedure can change the
// tables. If A owns B and has the child C, the list is B, A, C.
void collectForDestroy(System &s, HWND h, std::vector<HWND> &out) {
    // Owned windows go first, then the window, then its children.
    for (auto &[id, w] : s.windows) {
        if (w.owner == h && std::find(out.begin(), out.end(), handleOf(id)) == out.end()) {
            collectForDestroy(s, handleOf(id), out);
        }
    }
    out.push_back(h);
    auto it = s.windows.find(idOf(h));
    if (it != s.windows.end()) {
        for (HWND c : it->second.children) {
            collectForDestroy(s, c, out);
        }
    }
}

// Removes h from its parent's child list only; w.parent stays set, so the caller must overwrite it
// or erase the window.
void unlink(System &s, Window &w, HWND h) {
    if (w.parent) {
        auto p = s.windows.find(idOf(w.parent));
        if (p != s.windows.end()) {
            auto &c = p->second.children;
            c.erase(std::remove(c.begin(), c.end(), h), c.end());
        }
    }
}

} // namespace

bool IsWindow(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return h && s.windows.count(idOf(h)) != 0;
}

HWND GetParent(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetParent", false);
    if (!w) {
        return nullptr;
    }
    // A child reports its parent, any other window its owner, so null can also mean a top-level
    // window without an owner.
    return (w->style & WS_CHILD) ? w->parent : w->owner;
}

HWND GetAncestor(HWND h, uint32_t flags) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetAncestor", false);
    if (!w) {
        return nullptr;
    }
    if (flags == GA_PARENT) {
        return w->parent;
    }
    HWND cur = h;
    // Climbs as long as the window is a child with a parent, so the result is the top-level
    // window, or h itself if it is one already.
    while (w && (w->style & WS_CHILD) && w->parent) {
        cur = w->parent;
        w = find(s, cur, "GetAncestor", false);
    }
    return cur;
}

HWND GetWindow(HWND h, uint32_t cmd) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetWindow", false);
    if (!w) {
        return nullptr;
    }
    if (cmd == GW_CHILD) {
        return w->children.empty() ? nullptr : w->children.front();
    }
    if (cmd == GW_OWNER) {
        return w->owner;
    }
    // The next sibling is one place further down the parent's z-ordered list. Windows without a
    // parent are in no such list and get null.
    if (cmd == GW_HWNDNEXT && w->parent) {
        auto p = s.windows.find(idOf(w->parent));
        if (p != s.windows.end()) {
            auto &c = p->second.children;
            auto it = std::find(c.begin(), c.end(), h);
            if (it != c.end() && ++it != c.end()) {
                return *it;
            }
        }
    }
    return nullptr;
}

// Cuts the text to fit and always terminates it: "Video" with capacity 4 is stored as "Vid" and
// returns 3. A null buffer or a capacity below 1 writes nothing.
static int32_t copyText(const std::string &text, char *buffer, int32_t capacity) {
    if (!buffer || capacity <= 0) {
        return 0;
    }
    int32_t n = std::min<int32_t>(int32_t(text.size()), capacity - 1);
    std::memcpy(buffer, text.data(), size_t(n));
    buffer[n] = '\0';
    return n;
}

int32_t GetClassNameA(HWND h, char *buffer, int32_t capacity) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetClassNameA", false);
    return w ? copyText(w->className, buffer, capacity) : 0;
}

int32_t GetWindowTextA(HWND h, char *buffer, int32_t capacity) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetWindowTextA", false);
    return w ? copyText(w->title, buffer, capacity) : 0;
}

uint16_t RegisterClassExA(const WNDCLASSEXA *cls) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!cls || !cls->lpszClassName) {
        lastError = ERROR_CANNOT_FIND_WND_CLASS;
        return 0;
    }
    // A second registration is refused and leaves the first definition in place.
    if (s.classes.count(cls->lpszClassName)) {
        lastError = ERROR_CLASS_ALREADY_EXISTS;
        return 0;
    }
    ClassInfo &info = s.classes[cls->lpszClassName];
    info.cls = *cls;
    info.background = reinterpret_cast<uintptr_t>(cls->hbrBackground);
    // The size already includes the new class and STATIC, so the first class registered on a fresh
    // system gets 0xC002. Zero is reserved for failure.
    return uint16_t(0xC000 + s.classes.size());
}

uintptr_t SetClassLongPtrA(HWND h, int32_t index, uintptr_t value) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "SetClassLongPtrA");
    if (!w || index != GCLP_HBRBACKGROUND) {
        return 0;
    }
    // The background belongs to the class, so the change applies to all windows of the class, not
    // just h.
    uintptr_t old = s.classes[w->className].background;
    s.classes[w->className].background = value;
    return old;
}

// Works in two phases: the window is entered in the tables under the lock, then its procedure
// hears WM_NCCREATE and WM_CREATE without it. The procedure can therefore already use the handle
// in calls of its own.
HWND CreateWindowExA(uint32_t exStyle, const char *className, const char *title, uint32_t style, int32_t x,
                     int32_t y, int32_t width, int32_t height, HWND parent, void *, HINSTANCE, void *param) {
    HWND h = nullptr;
    WNDPROC proc = nullptr;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Injected failures come before any other check and are used up only by creations of the
        // matching class.
        if (s.failCount > 0 && (s.failClass.empty() || (className && s.failClass == className))) {
            --s.failCount;
            lastError = s.failError;
            return nullptr;
        }
        auto cls = s.classes.find(className ? className : "");
        if (cls == s.classes.end()) {
            lastError = ERROR_CANNOT_FIND_WND_CLASS;
            return nullptr;
        }
        Window *p = nullptr;
        if (parent && !(p = find(s, parent, "CreateWindowExA"))) {
            return nullptr;
        }
        Window w;
        w.id = s.nextId;
        s.nextId += 4;
        w.className = cls->first;
        w.title = title ? title : "";
        // The window starts hidden even if WS_VISIBLE was asked for; ShowWindow makes it visible
        // once creation has succeeded.
        w.style = style & ~WS_VISIBLE;
        w.exStyle = exStyle;
        w.x = x, w.y = y, w.w = width, w.h = height;
        w.proc = cls->second.cls.lpfnWndProc;
        w.thread = std::this_thread::get_id();
        h = handleOf(w.id);
        if (style & WS_CHILD) {
            w.parent = parent;
            if (p) {
                // A new child goes to the front, which is the top of the z-order.
                p->children.insert(p->children.begin(), h);
            }
        } else {
            // Without WS_CHILD the parent argument means the owner: the window keeps screen
            // coordinates but is destroyed along with its owner.
            w.owner = parent;
        }
        proc = w.proc;
        s.windows.emplace(w.id, std::move(w));
    }
    CREATESTRUCTA cs{param, parent, x, y, width, height, style, exStyle};
    auto call = [&](uint32_t m) { return proc ? proc(h, m, 0, reinterpret_cast<LPARAM>(&cs)) : 0; };
    // A procedure vetoes creation by returning 0 from WM_NCCREATE, in which case WM_CREATE is not
    // sent, or -1 from WM_CREATE. Without a procedure the lambda yields 0, so the first test has
    // to be skipped.
    if ((proc && call(WM_NCCREATE) == 0) || call(WM_CREATE) == -1) {
        DestroyWindow(h);
        // Set after DestroyWindow, because lookups made during the teardown can overwrite the last
        // error.
        lastError = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (style & WS_VISIBLE) {
        ShowWindow(h, SW_SHOW);
    }
    return h;
}

LRESULT DefWindowProcA(HWND h, uint32_t message, WPARAM, LPARAM) {
    (void)h;
    switch (message) {
    case WM_NCCREATE:
        // Must be non-zero, or windows that rely on the default procedure would be refused by
        // CreateWindowExA.
        return 1;
    case WM_NCHITTEST:
        return 1; // the client area
    default:
        return 0;
    }
}

bool DestroyWindow(HWND h) {
    std::vector<HWND> order;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!find(s, h, "DestroyWindow")) {
            return false;
        }
        collectForDestroy(s, h, order);
    }
    // WM_DESTROY runs down the list while all the windows are still in the tables, so a procedure
    // can still query its children. If one of them destroys a listed window itself, send finds
    // nothing there and returns 0.
    for (HWND w : order) {
        send(w, WM_DESTROY, 0, 0);
    }
    // The second pass runs backwards, so children are removed before their parent: for the list B,
    // A, C the order is C, A, B.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        send(*it, WM_NCDESTROY, 0, 0);
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Looked up again after WM_NCDESTROY, since the procedure ran unlocked and may have
        // changed the tables.
        auto w = s.windows.find(idOf(*it));
        if (w != s.windows.end()) {
            unlink(s, w->second, *it);
            s.windows.erase(w);
        }
    }
    return true;
}

intptr_t GetWindowLongPtrA(HWND h, int32_t index) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetWindowLongPtrA");
    if (!w) {
        return 0;
    }
    switch (index) {
    case GWL_STYLE:
        // Puts the separately stored visibility back into the style bits.
        return intptr_t(w->style | (w->visible ? WS_VISIBLE : 0));
    case GWL_EXSTYLE:
        return intptr_t(w->exStyle);
    case GWLP_USERDATA:
        return w->userData;
    default:
        return 0;
    }
}

intptr_t SetWindowLongPtrA(HWND h, int32_t index, intptr_t value) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "SetWindowLongPtrA");
    if (!w) {
        return 0;
    }
    intptr_t old = 0;
    switch (index) {
    case GWL_STYLE:
        old = intptr_t(w->style);
        // Splits the value again, so writing a style without WS_VISIBLE hides the window.
        w->style = uint32_t(value) & ~WS_VISIBLE;
        w->visible = (uint32_t(value) & WS_VISIBLE) != 0;
        break;
    case GWL_EXSTYLE:
        old = intptr_t(w->exStyle);
        w->exStyle = uint32_t(value);
        break;
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
    default:
        break;
    }
    return old;
}

bool GetClientRect(HWND h, RECT *out) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetClientRect", false);
    if (!w || !out) {
        return false;
    }
    *out = RECT{0, 0, w->minimised ? 0 : w->w, w->minimised ? 0 : w->h};
    return true;
}

bool GetWindowRect(HWND h, RECT *out) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetWindowRect", false);
    if (!w || !out) {
        return false;
    }
    // No frame or caption is modelled, so the outer rectangle has the same size as the client area
    // of a window that is not minimised.
    POINT o = clientOriginLocked(s, h);
    *out = RECT{o.x, o.y, o.x + w->w, o.y + w->h};
    return true;
}

bool ClientToScreen(HWND h, POINT *point) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!find(s, h, "ClientToScreen", false) || !point) {
        return false;
    }
    POINT o = clientOriginLocked(s, h);
    point->x += o.x;
    point->y += o.y;
    return true;
}

HWND SetParent(HWND h, HWND parent) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "SetParent");
    if (!w || (parent && !find(s, parent, "SetParent"))) {
        return nullptr;
    }
    HWND old = w->parent;
    // The old parent must drop h before w.parent changes, since unlink finds the list through that
    // field. The style bits are left alone.
    unlink(s, *w, h);
    w->parent = parent;
    if (parent) {
        auto &c = s.windows[idOf(parent)].children;
        c.insert(c.begin(), h);
    }
    // Without a parent a child window's position counts from the screen.
    return old;
}

bool ShowWindow(HWND h, int32_t cmd) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "ShowWindow");
    if (!w) {
        return false;
    }
    // The result is the earlier visibility, not success, so false also comes back for a window
    // that was hidden.
    bool was = w->visible;
    switch (cmd) {
    case SW_HIDE:
        w->visible = false;
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        w->visible = true;
        w->minimised = true;
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        w->visible = true;
        w->minimised = false;
        break;
    // Other commands, SW_SHOW among them, show the window but leave a minimised one minimised.
    default:
        w->visible = true;
        break;
    }
    return was;
}

bool UpdateWindow(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return find(s, h, "UpdateWindow") != nullptr;
}

bool IsIconic(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "IsIconic", false);
    return w && w->minimised;
}

bool IsWindowVisible(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "IsWindowVisible", false);
    return w && w->visible;
}

bool SetWindowPos(HWND h, HWND, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags) {
    bool moved = false, sized = false;
    int32_t nw = 0, nh = 0, nx = 0, ny = 0;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        Window *w = find(s, h, "SetWindowPos");
        if (!w) {
            return false;
        }
        if (!(flags & SWP_NOMOVE) && (w->x != x || w->y != y)) {
            w->x = x, w->y = y;
            moved = true;
        }
        if (!(flags & SWP_NOSIZE) && (w->w != cx || w->h != cy)) {
            w->w = cx, w->h = cy;
            sized = true;
        }
        if (flags & SWP_SHOWWINDOW) {
            w->visible = true;
        }
        if (flags & SWP_HIDEWINDOW) {
            w->visible = false;
        }
        // The insert-after handle is ignored: unless SWP_NOZORDER is set, a window with a parent
        // moves to the top of its siblings.
        if (!(flags & SWP_NOZORDER) && w->parent) {
            auto &c = s.windows[idOf(w->parent)].children;
            c.erase(std::remove(c.begin(), c.end(), h), c.end());
            c.insert(c.begin(), h);
        }
        if (moved || sized) {
            // Counts calls that changed something, so a move and a resize in one call count once
            // and a call with unchanged values not at all.
            ++w->extra.moves;
        }
        // Copied while locked, because the messages below go out unlocked and the WM_MOVE handler
        // may alter or destroy the window.
        nx = w->x, ny = w->y, nw = w->w, nh = w->h;
    }
    if (moved) {
        send(h, WM_MOVE, 0, packSize(nx, ny));
    }
    if (sized) {
        send(h, WM_SIZE, 0, packSize(nw, nh));
    }
    return true;
}

bool MoveWindow(HWND h, int32_t x, int32_t y, int32_t width, int32_t height, bool) {
    return SetWindowPos(h, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

uintptr_t SetTimer(HWND h, uintptr_t id, uint32_t elapseMs, void *) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "SetTimer");
    if (!w) {
        return 0;
    }
    // An interval of 0 would leave a re-armed timer due at once, and the loops around fireOne
    // would not end.
    elapseMs = std::max<uint32_t>(elapseMs, 1);
    // Setting an id that is already in use replaces that timer and restarts its interval.
    w->timers[id] = Timer{tickLocked(s) + elapseMs, elapseMs, ++s.timerOrder};
    return id;
}

bool KillTimer(HWND h, uintptr_t id) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "KillTimer");
    return w && w->timers.erase(id) != 0;
}

uint64_t GetTickCount64() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return tickLocked(s);
}

LRESULT SendMessageA(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam) {
    // Unlike messages sent internally, this one checks the thread, so sending from another thread
    // is recorded as a violation.
    return send(h, message, wParam, lParam, true);
}

uint32_t GetLastError() {
    return lastError;
}

HINSTANCE GetModuleHandleA(const char *) {
    // Only its address matters: a non-null handle that stays the same for the whole process.
    static int module;
    return &module;
}

HCURSOR LoadCursorA(HINSTANCE, uintptr_t id) {
    return reinterpret_cast<HCURSOR>(0x10000 + id);
}

void *GetStockObject(int32_t index) {
    return reinterpret_cast<void *>(uintptr_t(0x900000 + index));
}

HDC GetDC(HWND) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    static int screen;
    // Null imitates a system that cannot supply a screen context; GetDeviceCaps then answers 0.
    return s.features.screenDc ? &screen : nullptr;
}

int32_t GetDeviceCaps(HDC dc, int32_t index) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return dc && index == LOGPIXELSX ? s.screenDpi : 0;
}

int32_t ReleaseDC(HWND, HDC dc) {
    return dc ? 1 : 0;
}

uint32_t GetOsMajorVersion() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.features.osMajorVersion;
}

int32_t DwmEnableBlurBehindWindow(HWND h, const DWM_BLURBEHIND *blur) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "DwmEnableBlurBehindWindow");
    if (!w || !blur) {
        return -1;
    }
    // fEnable counts only if DWM_BB_ENABLE marks it as filled in; otherwise the blur is recorded
    // as off.
    w->extra.blurBehind = (blur->dwFlags & DWM_BB_ENABLE) && blur->fEnable;
    return 0;
}

int32_t DwmExtendFrameIntoClientArea(HWND h, const MARGINS *margins) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "DwmExtendFrameIntoClientArea");
    if (!w || !margins) {
        return -1;
    }
    w->extra.frameExtended = true;
    w->extra.frame = *margins;
    return 0;
}

static uint32_t dpiForWindow(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "GetDpiForWindow");
    return w ? w->dpi : 0;
}

static bool setComposition(HWND h, WINDOWCOMPOSITIONATTRIBDATA *data) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "SetWindowCompositionAttribute");
    // The size must match exactly before the copy, since memcpy reads a whole ACCENT_POLICY from
    // the caller's pointer.
    if (!w || !data || !data->pvData || data->cbData != sizeof(ACCENT_POLICY)) {
        return false;
    }
    w->extra.accentSet = true;
    w->extra.accentAttribute = data->Attrib;
    std::memcpy(&w->extra.accent, data->pvData, sizeof(ACCENT_POLICY));
    return true;
}

GetDpiForWindowFn LookupGetDpiForWindow() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null result stands for a system without this function, so callers must test it. The
    // feature is consulted only here; a pointer obtained earlier keeps working after the features
    // change.
    return s.features.getDpiForWindow ? dpiForWindow : nullptr;
}

SetWindowCompositionAttributeFn LookupSetWindowCompositionAttribute() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.features.setWindowCompositionAttribute ? setComposition : nullptr;
}

bool PresentVideoFrame(HWND h, int32_t width, int32_t height, int64_t ptsMs) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Frames may arrive from any thread, so the thread check is off. Only the count and the latest
    // frame's size and time are kept, no picture.
    Window *w = find(s, h, "PresentVideoFrame", false);
    if (!w) {
        return false;
    }
    ++w->extra.frames;
    w->extra.frameWidth = width;
    w->extra.frameHeight = height;
    w->extra.framePts = ptsMs;
    return true;
}

bool PresentSubtitleText(HWND h, const char *text) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "PresentSubtitleText", false);
    if (!w) {
        return false;
    }
    w->extra.subtitleText = text ? text : "";
    ++w->extra.subtitleDraws;
    return true;
}

// ---- test control ----
namespace control {

void setManualClock(bool manual) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Timers already set keep due times computed from the previous clock, so choose the clock
    // before setting any.
    s.manualClock = manual;
}

// Fires the earliest timer due at or before `until`; false when none is due.
static bool fireOne(uint64_t until) {
    HWND target = nullptr;
    uintptr_t id = 0;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        const Timer *best = nullptr;
        for (auto &[wid, w] : s.windows) {
            for (auto &[tid, t] : w.timers) {
                // Ties on the due time go to the lower stamp, which is the timer armed earlier.
                if (t.due <= until &&
                    (!best || t.due < best->due || (t.due == best->due && t.order < best->order))) {
                    best = &t;
                    target = handleOf(wid);
                    id = tid;
                }
            }
        }
        if (!best) {
            return false;
        }
        Timer &t = s.windows[idOf(target)].timers[id];
        if (s.manualClock) {
            // The clock steps to the due time before the message goes out, so a handler reading
            // GetTickCount64 sees the moment its timer was due. The maximum keeps time from
            // running backwards.
            s.manualTick = std::max(s.manualTick, t.due);
        }
        // Re-armed before the message is sent, so a handler can kill or replace its own timer and
        // that decision stands.
        t.due = tickLocked(s) + t.interval; // timers repeat until killed
        t.order = ++s.timerOrder;
    }
    send(target, WM_TIMER, id, 0);
    return true;
}

// Moves the manual clock and fires what falls due on the way, in time order. From 1000000, a 40 ms
// timer advanced by 100 fires at 1000040 and 1000080; its next due time, 1000120, is past the end,
// and the clock stops at 1000100.
void advance(uint64_t ms) {
    uint64_t until;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        until = s.manualTick + ms;
    }
    while (fireOne(until)) {
    }
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.manualTick = until;
}

void pumpTimers() {
    // Read once, so timers re-armed during the loop fall after this moment and the loop ends even
    // if handlers are slow.
    uint64_t now = GetTickCount64();
    while (fireOne(now)) {
    }
}

bool timerActive(HWND h, uintptr_t id) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "timerActive", false);
    return w && w->timers.count(id);
}

// Safe to repeat: classes that exist are refused and the result is ignored. It runs for every host
// because reset removes these classes.
static void ensureHostClasses() {
    for (const char *name : {"Chrome_WidgetWin_1", "Chrome_RenderWidgetHostHWND", "PlainHostWindow"}) {
        WNDCLASSEXA c{};
        c.lpfnWndProc = DefWindowProcA;
        c.lpszClassName = name;
        RegisterClassExA(&c);
    }
}

// Builds a visible top-level window with one child that fills it. The child belongs to the root
// and goes when the root is destroyed.
ElectronHost makeElectronHost(int32_t x, int32_t y, int32_t width, int32_t height) {
    ensureHostClasses();
    ElectronHost host;
    host.root = CreateWindowExA(0, "Chrome_WidgetWin_1", "Electron", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y,
                                width, height, nullptr, nullptr, nullptr, nullptr);
    host.renderWidget =
        CreateWindowExA(0, "Chrome_RenderWidgetHostHWND", "Chrome Legacy Window", WS_CHILD | WS_VISIBLE, 0, 0,
                        width, height, host.root, nullptr, nullptr, nullptr);
    return host;
}

HWND makePlainHost(int32_t x, int32_t y, int32_t width, int32_t height) {
    ensureHostClasses();
    return CreateWindowExA(0, "PlainHostWindow", "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, width,
                           height, nullptr, nullptr, nullptr, nullptr);
}

bool moveWindow(HWND h, int32_t x, int32_t y, int32_t width, int32_t height) {
    return MoveWindow(h, x, y, width, height, true);
}

bool minimise(HWND h, bool minimised) {
    // ShowWindow returns the earlier visibility, so the comma expression discards it; the result
    // only says whether the window existed.
    return IsWindow(h) && (ShowWindow(h, minimised ? SW_MINIMIZE : SW_RESTORE), true);
}

bool destroy(HWND h) {
    return DestroyWindow(h);
}

void setDpi(HWND h, uint32_t dpi) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (Window *w = find(s, h, "setDpi", false)) {
        // Only stores the value; no message tells the window that its scale changed.
        w->dpi = dpi;
    }
}

void setScreenDpi(int32_t dpi) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.screenDpi = dpi;
}

void setFeatures(const Features &features) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.features = features;
}

void failNextCreate(int32_t count, uint32_t error, const std::string &className) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failCount = count;
    s.failError = error;
    s.failClass = className;
}

WindowState windowState(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "windowState", false);
    if (!w) {
        return {};
    }
    // Starts from the recorded extras and overlays the live fields, so the result is a snapshot
    // that later calls do not alter.
    WindowState st = w->extra;
    st.exists = true;
    st.className = w->className;
    st.title = w->title;
    st.style = w->style | (w->visible ? WS_VISIBLE : 0);
    st.exStyle = w->exStyle;
    st.parent = w->parent;
    st.owner = w->owner;
    POINT o = clientOriginLocked(s, h);
    st.screen = RECT{o.x, o.y, o.x + w->w, o.y + w->h};
    st.relative = RECT{w->x, w->y, w->x + w->w, w->y + w->h};
    st.visible = w->visible;
    st.minimised = w->minimised;
    st.userData = w->userData;
    return st;
}

std::vector<HWND> childrenOf(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window *w = find(s, h, "childrenOf", false);
    return w ? w->children : std::vector<HWND>{};
}

// Owned windows are found by scanning the whole table, which is unordered, so callers must not
// rely on the order of the result.
std::vector<HWND> ownedBy(HWND h) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<HWND> out;
    for (auto &[id, w] : s.windows) {
        if (w.owner == h) {
            out.push_back(handleOf(id));
        }
    }
    return out;
}

uintptr_t classBackground(const std::string &className) {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.classes.find(className);
    return it == s.classes.end() ? 0 : it->second.background;
}

int32_t liveWindows() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int32_t(s.windows.size());
}

int32_t violations() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.violations;
}

std::vector<std::string> violationLog() {
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.violationLog;
}

void reset() {
    std::vector<HWND> tops;
    {
        System &s = sys();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto &[id, w] : s.windows) {
            // Owned windows are left out because destroying their owner takes them along.
            if (!(w.style & WS_CHILD) && !w.owner) {
                tops.push_back(handleOf(id));
            }
        }
    }
    for (HWND h : tops) {
        // A procedure run by an earlier destruction may already have removed this window.
        if (IsWindow(h)) {
            DestroyWindow(h);
        }
    }
    System &s = sys();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Drops what the loop did not reach, such as child windows without a parent; these get no
    // messages.
    s.windows.clear();
    for (auto it = s.classes.begin(); it != s.classes.end();) {
        it = it->first == "STATIC" ? std::next(it) : s.classes.erase(it);
    }
    s.manualClock = false;
    s.features = Features{};
    s.screenDpi = 96;
    s.failCount = 0;
    s.failClass.clear();
    // Cleared last, since destroying windows that belong to other threads records violations of
    // its own.
    s.violations = 0;
    s.violationLog.clear();
}

} // namespace control
} // namespace winui
