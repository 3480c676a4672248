// Test control of the window-system stand-in: builds host windows the way a
// client would, moves and resizes them, drives the tick clock and timers,
// toggles the optional system features, and reads back window state and the
// calls made on a window from a thread other than its creator's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winui.h"

namespace winui::control {

// Manual clock: GetTickCount64 moves only by advance(). Otherwise it follows
// the steady clock and pumpTimers() fires what is due.
WINUI_API void setManualClock(bool manual);
// Moves the manual clock by ms, firing due timers in order of their due time
// (each WM_TIMER sent at its own tick).
WINUI_API void advance(uint64_t ms);
// Fires the timers due now (real clock).
WINUI_API void pumpTimers();
WINUI_API bool timerActive(HWND h, uintptr_t id);

struct ElectronHost {
    HWND root = nullptr;         // "Chrome_WidgetWin_1", titled "Electron"
    HWND renderWidget = nullptr; // "Chrome_RenderWidgetHostHWND", filling the root
};
WINUI_API ElectronHost makeElectronHost(int32_t x, int32_t y, int32_t width, int32_t height);
// A top-level window of class "PlainHostWindow".
WINUI_API HWND makePlainHost(int32_t x, int32_t y, int32_t width, int32_t height);

// Client actions, sent as the system would (WM_MOVE, WM_SIZE to the window).
WINUI_API bool moveWindow(HWND h, int32_t x, int32_t y, int32_t width, int32_t height);
WINUI_API bool minimise(HWND h, bool minimised);
WINUI_API bool destroy(HWND h);

// DPI of one window (96 unless set) and of the screen device context.
WINUI_API void setDpi(HWND h, uint32_t dpi);
WINUI_API void setScreenDpi(int32_t dpi);
struct Features {
    bool getDpiForWindow = true;
    bool setWindowCompositionAttribute = true;
    bool screenDc = true;
    uint32_t osMajorVersion = 10;
};
WINUI_API void setFeatures(const Features &features);
// The next `count` CreateWindowExA calls (of one class, when named) fail
// with `error`.
WINUI_API void failNextCreate(int32_t count, uint32_t error, const std::string &className = "");

struct WindowState {
    bool exists = false;
    std::string className, title;
    uint32_t style = 0, exStyle = 0;
    HWND parent = nullptr, owner = nullptr;
    RECT screen{};   // window rectangle in screen coordinates
    RECT relative{}; // relative to the parent's client area (screen for top-level)
    bool visible = false, minimised = false;
    intptr_t userData = 0;
    bool blurBehind = false;
    bool frameExtended = false;
    MARGINS frame{};
    bool accentSet = false;
    uint32_t accentAttribute = 0;
    ACCENT_POLICY accent{};
    int32_t moves = 0;  // SetWindowPos/MoveWindow calls that moved or sized it
    int32_t frames = 0; // video frames presented into it
    int32_t frameWidth = 0, frameHeight = 0;
    int64_t framePts = -1;
    std::string subtitleText; // the text last shown
    int32_t subtitleDraws = 0;
};
WINUI_API WindowState windowState(HWND h);
WINUI_API std::vector<HWND> childrenOf(HWND h);
WINUI_API std::vector<HWND> ownedBy(HWND h);
WINUI_API uintptr_t classBackground(const std::string &className);
WINUI_API int32_t liveWindows();

// Calls on a window made from a thread other than its creator's.
WINUI_API int32_t violations();
WINUI_API std::vector<std::string> violationLog();

// Destroys every window, clears classes (the built-in ones stay), timers,
// violations and faults; back to defaults with a real clock.
WINUI_API void reset();

} // namespace winui::control
