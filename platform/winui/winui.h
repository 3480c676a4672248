// winui: the window-system calls that the player add-on makes, with their
// Windows meaning. On Windows each maps one to one onto user32, gdi32 and
// dwmapi; here the in-memory stand-in of this library implements them.
//
// Threading: a window belongs to the thread that made it; calls on it from
// another thread are recorded as violations. Messages are sent synchronously
// to the window procedures, on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define WINUI_API __attribute__((visibility("default")))
#else
#define WINUI_API
#endif

namespace winui {

struct WindowTag;
// A window handle. Its value fits int32 and is never reused.
using HWND = WindowTag *;
using HINSTANCE = void *;
using HCURSOR = void *;
using HBRUSH = void *;
using HDC = void *;
using LRESULT = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using WNDPROC = LRESULT (*)(HWND, uint32_t, WPARAM, LPARAM);

struct RECT {
    int32_t left, top, right, bottom;
};
struct POINT {
    int32_t x, y;
};

struct WNDCLASSEXA {
    uint32_t style;
    WNDPROC lpfnWndProc;
    HINSTANCE hInstance;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    const char *lpszMenuName;
    const char *lpszClassName;
};

// What WM_NCCREATE and WM_CREATE carry in lParam.
struct CREATESTRUCTA {
    void *lpCreateParams;
    HWND hwndParent;
    int32_t x, y, cx, cy;
    uint32_t style, dwExStyle;
};

struct DWM_BLURBEHIND {
    uint32_t dwFlags;
    bool fEnable;
    void *hRgnBlur;
    bool fTransitionOnMaximized;
};
struct MARGINS {
    int32_t cxLeftWidth, cxRightWidth, cyTopHeight, cyBottomHeight;
};
struct ACCENT_POLICY {
    int32_t AccentState, AccentFlags, GradientColor, AnimationId;
};
static_assert(sizeof(ACCENT_POLICY) == 16);
struct WINDOWCOMPOSITIONATTRIBDATA {
    uint32_t Attrib;
    void *pvData;
    size_t cbData;
};
using SetWindowCompositionAttributeFn = bool (*)(HWND, WINDOWCOMPOSITIONATTRIBDATA *);
using GetDpiForWindowFn = uint32_t (*)(HWND);

// Styles.
constexpr uint32_t WS_CHILD = 0x40000000, WS_POPUP = 0x80000000, WS_VISIBLE = 0x10000000,
                   WS_CLIPSIBLINGS = 0x04000000, WS_CAPTION = 0x00C00000, WS_THICKFRAME = 0x00040000,
                   WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr uint32_t WS_EX_TRANSPARENT = 0x20, WS_EX_LAYERED = 0x80000, WS_EX_NOREDIRECTIONBITMAP = 0x00200000,
                   WS_EX_NOACTIVATE = 0x08000000;
constexpr uint32_t CS_VREDRAW = 1, CS_HREDRAW = 2;
// Window and class fields.
constexpr int32_t GWL_STYLE = -16, GWL_EXSTYLE = -20, GWLP_USERDATA = -21, GCLP_HBRBACKGROUND = -10;
constexpr uint32_t GA_PARENT = 1, GA_ROOT = 2;
constexpr uint32_t GW_HWNDNEXT = 2, GW_OWNER = 4, GW_CHILD = 5;
constexpr int32_t SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOW = 5, SW_MINIMIZE = 6,
                  SW_RESTORE = 9;
constexpr uint32_t SWP_NOSIZE = 0x1, SWP_NOMOVE = 0x2, SWP_NOZORDER = 0x4, SWP_NOACTIVATE = 0x10,
                   SWP_SHOWWINDOW = 0x40, SWP_HIDEWINDOW = 0x80, SWP_NOOWNERZORDER = 0x200;
constexpr int32_t BLACK_BRUSH = 4, LOGPIXELSX = 88;
constexpr uint32_t DWM_BB_ENABLE = 1;
// Messages.
constexpr uint32_t WM_CREATE = 0x1, WM_DESTROY = 0x2, WM_MOVE = 0x3, WM_SIZE = 0x5, WM_ERASEBKGND = 0x14,
                   WM_NCCREATE = 0x81, WM_NCDESTROY = 0x82, WM_NCHITTEST = 0x84, WM_TIMER = 0x113,
                   WM_APP = 0x8000;
constexpr LRESULT HTTRANSPARENT = -1;
// Errors.
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_INVALID_WINDOW_HANDLE = 1400,
                   ERROR_CANNOT_FIND_WND_CLASS = 1407, ERROR_CLASS_ALREADY_EXISTS = 1410;

WINUI_API bool IsWindow(HWND h);
WINUI_API HWND GetAncestor(HWND h, uint32_t flags);
WINUI_API HWND GetWindow(HWND h, uint32_t cmd);
WINUI_API HWND GetParent(HWND h);
WINUI_API int32_t GetClassNameA(HWND h, char *buffer, int32_t capacity);
WINUI_API int32_t GetWindowTextA(HWND h, char *buffer, int32_t capacity);
WINUI_API uint16_t RegisterClassExA(const WNDCLASSEXA *cls);
WINUI_API uintptr_t SetClassLongPtrA(HWND h, int32_t index, uintptr_t value);
WINUI_API HWND CreateWindowExA(uint32_t exStyle, const char *className, const char *title, uint32_t style,
                               int32_t x, int32_t y, int32_t width, int32_t height, HWND parent, void *menu,
                               HINSTANCE instance, void *param);
WINUI_API bool DestroyWindow(HWND h);
WINUI_API intptr_t GetWindowLongPtrA(HWND h, int32_t index);
WINUI_API intptr_t SetWindowLongPtrA(HWND h, int32_t index, intptr_t value);
WINUI_API bool GetClientRect(HWND h, RECT *out);
WINUI_API bool GetWindowRect(HWND h, RECT *out);
WINUI_API bool ClientToScreen(HWND h, POINT *point);
WINUI_API HWND SetParent(HWND h, HWND parent);
WINUI_API bool ShowWindow(HWND h, int32_t cmd);
WINUI_API bool UpdateWindow(HWND h);
WINUI_API bool IsIconic(HWND h);
WINUI_API bool IsWindowVisible(HWND h);
WINUI_API bool SetWindowPos(HWND h, HWND insertAfter, int32_t x, int32_t y, int32_t cx, int32_t cy,
                            uint32_t flags);
WINUI_API bool MoveWindow(HWND h, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint);
WINUI_API uintptr_t SetTimer(HWND h, uintptr_t id, uint32_t elapseMs, void *timerProc);
WINUI_API bool KillTimer(HWND h, uintptr_t id);
WINUI_API uint64_t GetTickCount64();
WINUI_API LRESULT SendMessageA(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam);
WINUI_API LRESULT DefWindowProcA(HWND h, uint32_t message, WPARAM wParam, LPARAM lParam);
WINUI_API uint32_t GetLastError();
WINUI_API HINSTANCE GetModuleHandleA(const char *name);
WINUI_API HCURSOR LoadCursorA(HINSTANCE instance, uintptr_t id);
WINUI_API void *GetStockObject(int32_t index);
WINUI_API HDC GetDC(HWND h);
WINUI_API int32_t GetDeviceCaps(HDC dc, int32_t index);
WINUI_API int32_t ReleaseDC(HWND h, HDC dc);
// The system's major version (RtlGetVersion).
WINUI_API uint32_t GetOsMajorVersion();
WINUI_API int32_t DwmEnableBlurBehindWindow(HWND h, const DWM_BLURBEHIND *blur);
WINUI_API int32_t DwmExtendFrameIntoClientArea(HWND h, const MARGINS *margins);
// user32's exports looked up by name at run time; null when absent.
WINUI_API GetDpiForWindowFn LookupGetDpiForWindow();
WINUI_API SetWindowCompositionAttributeFn LookupSetWindowCompositionAttribute();

constexpr uintptr_t IDC_ARROW = 32512;

// What a renderer presents into a window (on the real system the player
// library's swap chain): one video frame of width x height, by its time
// stamp. Any thread may present, as on the real system.
WINUI_API bool PresentVideoFrame(HWND h, int32_t width, int32_t height, int64_t ptsMs);
// The subtitle text a renderer shows in a window ("" for none).
WINUI_API bool PresentSubtitleText(HWND h, const char *text);

} // namespace winui
