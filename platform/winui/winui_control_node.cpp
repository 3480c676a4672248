// Node-API face of the window-system stand-in's test control
// (winui_control.h). Window handles cross as Int32.
#include <napi.h>

#include "winui_control.h"

namespace {

using winui::HWND;
namespace ctl = winui::control;

// A missing or non-number argument reads as 0, so callers may leave out trailing arguments but
// can't tell an omitted value from a real 0. Int32Value drops fractions and wraps at 32 bits:
// 4294967301 (2^32 + 5) arrives as 5.
int32_t intArg(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsNumber() ? info[i].As<Napi::Number>().Int32Value() : 0;
}

// Widens the integer to pointer size before the cast, which undoes handleValue. An omitted
// argument becomes the null handle.
HWND hwndArg(const Napi::CallbackInfo &info, size_t i) {
    return reinterpret_cast<HWND>(intptr_t(intArg(info, i)));
}

// Keeps only the low 32 bits of the pointer; nothing is lost as long as handle values fit int32,
// as winui.h promises. A null handle becomes 0, so scripts can test it for falsiness.
Napi::Number handleValue(Napi::Env env, HWND h) {
    return Napi::Number::New(env, double(int32_t(reinterpret_cast<intptr_t>(h))));
}

// Follows JavaScript truthiness; a call with no argument selects the real clock.
Napi::Value setManualClock(const Napi::CallbackInfo &info) {
    ctl::setManualClock(info.Length() > 0 && info[0].ToBoolean().Value());
    return info.Env().Undefined();
}

Napi::Value advance(const Napi::CallbackInfo &info) {
    // Clamps before widening: -1 cast straight to uint64_t would ask for a step of 2^64 - 1 ms.
    // One call can move the clock by at most 2147483647 ms, about 24.8 days.
    ctl::advance(uint64_t(std::max(0, intArg(info, 0))));
    return info.Env().Undefined();
}

Napi::Value pumpTimers(const Napi::CallbackInfo &info) {
    ctl::pumpTimers();
    return info.Env().Undefined();
}

Napi::Value makeElectronHost(const Napi::CallbackInfo &info) {
    auto host = ctl::makeElectronHost(intArg(info, 0), intArg(info, 1), intArg(info, 2), intArg(info, 3));
    Napi::Object o = Napi::Object::New(info.Env());
    o.Set("root", handleValue(info.Env(), host.root));
    o.Set("renderWidget", handleValue(info.Env(), host.renderWidget));
    return o;
}

Napi::Value makePlainHost(const Napi::CallbackInfo &info) {
    return handleValue(
        info.Env(), ctl::makePlainHost(intArg(info, 0), intArg(info, 1), intArg(info, 2), intArg(info, 3)));
}

Napi::Value moveWindow(const Napi::CallbackInfo &info) {
    return Napi::Boolean::New(info.Env(), ctl::moveWindow(hwndArg(info, 0), intArg(info, 1), intArg(info, 2),
                                                          intArg(info, 3), intArg(info, 4)));
}

// Without a second argument the window is restored, not minimised.
Napi::Value minimise(const Napi::CallbackInfo &info) {
    return Napi::Boolean::New(
        info.Env(), ctl::minimise(hwndArg(info, 0), info.Length() > 1 && info[1].ToBoolean().Value()));
}

Napi::Value destroy(const Napi::CallbackInfo &info) {
    return Napi::Boolean::New(info.Env(), ctl::destroy(hwndArg(info, 0)));
}

// An omitted DPI is passed on as 0, not as the default of 96.
Napi::Value setDpi(const Napi::CallbackInfo &info) {
    ctl::setDpi(hwndArg(info, 0), uint32_t(intArg(info, 1)));
    return info.Env().Undefined();
}

Napi::Value setFeatures(const Napi::CallbackInfo &info) {
    // Starts from the defaults on every call, so a feature left out is passed as its default and
    // not as its previous setting. Passing {screenDc: false} and later {getDpiForWindow: false}
    // sends screenDc as true the second time.
    ctl::Features f;
    if (info.Length() > 0 && info[0].IsObject()) {
        Napi::Object o = info[0].As<Napi::Object>();
        auto flag = [&](const char *name, bool &out) {
            // Tests for presence, not for value: a property explicitly set to undefined converts
            // to false, while an absent one keeps its default.
            if (o.Has(name)) {
                out = o.Get(name).ToBoolean().Value();
            }
        };
        flag("getDpiForWindow", f.getDpiForWindow);
        flag("setWindowCompositionAttribute", f.setWindowCompositionAttribute);
        flag("screenDc", f.screenDc);
        // Unlike the flags, a value of the wrong type is ignored here and the default of 10 stays.
        if (o.Has("osMajorVersion") && o.Get("osMajorVersion").IsNumber()) {
            f.osMajorVersion = o.Get("osMajorVersion").As<Napi::Number>().Uint32Value();
        }
    }
    ctl::setFeatures(f);
    return info.Env().Undefined();
}

Napi::Value failNextCreate(const Napi::CallbackInfo &info) {
    std::string cls = info.Length() > 2 && info[2].IsString() ? info[2].As<Napi::String>().Utf8Value() : "";
    ctl::failNextCreate(intArg(info, 0), uint32_t(intArg(info, 1)), cls);
    return info.Env().Undefined();
}

// Both message parameters pass through int32, so a negative wParam sign-extends to a huge unsigned
// value and a 64-bit pointer can't be carried. The window procedure runs before this returns, and
// its result is exact as a double up to 2^53.
Napi::Value sendMessage(const Napi::CallbackInfo &info) {
    return Napi::Number::New(
        info.Env(),
        double(winui::SendMessageA(hwndArg(info, 0), uint32_t(intArg(info, 1)),
                                   winui::WPARAM(intArg(info, 2)), winui::LPARAM(intArg(info, 3)))));
}

Napi::Value windowState(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    ctl::WindowState s = ctl::windowState(hwndArg(info, 0));
    Napi::Object o = Napi::Object::New(env);
    o.Set("exists", s.exists);
    // For a window that is gone the object holds only "exists", so every other property reads as
    // undefined in the script.
    if (!s.exists) {
        return o;
    }
    o.Set("className", s.className);
    o.Set("title", s.title);
    // Goes out as a double to keep the top bit positive: WS_POPUP (0x80000000) reads as
    // 2147483648, where an int32 would give -2147483648.
    o.Set("style", double(s.style));
    o.Set("exStyle", double(s.exStyle));
    o.Set("parent", handleValue(env, s.parent));
    o.Set("owner", handleValue(env, s.owner));
    // Converts edges to [x, y, width, height], the order that makeElectronHost and moveWindow
    // take: left 10, top 20, right 110, bottom 70 gives [10, 20, 100, 50].
    auto rect = [&](const winui::RECT &r) {
        Napi::Array a = Napi::Array::New(env, 4);
        a.Set(0u, r.left);
        a.Set(1u, r.top);
        a.Set(2u, r.right - r.left);
        a.Set(3u, r.bottom - r.top);
        return a;
    };
    o.Set("screen", rect(s.screen));
    o.Set("relative", rect(s.relative));
    o.Set("visible", s.visible);
    o.Set("minimised", s.minimised);
    o.Set("moves", s.moves);
    o.Set("frames", s.frames);
    o.Set("frameWidth", s.frameWidth);
    o.Set("frameHeight", s.frameHeight);
    // The struct's initial value is -1, which sets "no time stamp yet" apart from a frame at 0 ms.
    o.Set("framePts", double(s.framePts));
    o.Set("subtitleText", s.subtitleText);
    o.Set("subtitleDraws", s.subtitleDraws);
    return o;
}

// Keeps the order of the list it is given; an empty list gives an empty array, never null.
Napi::Array handleList(Napi::Env env, const std::vector<HWND> &list) {
    Napi::Array a = Napi::Array::New(env, list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        a.Set(uint32_t(i), handleValue(env, list[i]));
    }
    return a;
}

Napi::Value childrenOf(const Napi::CallbackInfo &info) {
    return handleList(info.Env(), ctl::childrenOf(hwndArg(info, 0)));
}

Napi::Value ownedBy(const Napi::CallbackInfo &info) {
    return handleList(info.Env(), ctl::ownedBy(hwndArg(info, 0)));
}

Napi::Value liveWindows(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), ctl::liveWindows());
}

// Returns the log lines rather than the count, which a script gets from the array's length.
Napi::Value violations(const Napi::CallbackInfo &info) {
    Napi::Array a = Napi::Array::New(info.Env());
    for (const std::string &line : ctl::violationLog()) {
        // Length() is read again for each line, so each one lands just past the last.
        a.Set(a.Length(), line);
    }
    return a;
}

// Handles a script still holds are dead after this; because values are never reused, they can't
// come to name a window made later.
Napi::Value reset(const Napi::CallbackInfo &info) {
    ctl::reset();
    return info.Env().Undefined();
}

// The strings are the names scripts call, so renaming a C++ function leaves them intact as long as
// its string stays the same.
Napi::Object init(Napi::Env env, Napi::Object exports) {
    exports.Set("setManualClock", Napi::Function::New<setManualClock>(env));
    exports.Set("advance", Napi::Function::New<advance>(env));
    exports.Set("pumpTimers", Napi::Function::New<pumpTimers>(env));
    exports.Set("makeElectronHost", Napi::Function::New<makeElectronHost>(env));
    exports.Set("makePlainHost", Napi::Function::New<makePlainHost>(env));
    exports.Set("moveWindow", Napi::Function::New<moveWindow>(env));
    exports.Set("minimise", Napi::Function::New<minimise>(env));
    exports.Set("destroy", Napi::Function::New<destroy>(env));
    exports.Set("setDpi", Napi::Function::New<setDpi>(env));
    exports.Set("setFeatures", Napi::Function::New<setFeatures>(env));
    exports.Set("failNextCreate", Napi::Function::New<failNextCreate>(env));
    exports.Set("sendMessage", Napi::Function::New<sendMessage>(env));
    exports.Set("windowState", Napi::Function::New<windowState>(env));
    exports.Set("childrenOf", Napi::Function::New<childrenOf>(env));
    exports.Set("ownedBy", Napi::Function::New<ownedBy>(env));
    exports.Set("liveWindows", Napi::Function::New<liveWindows>(env));
    exports.Set("violations", Napi::Function::New<violations>(env));
    exports.Set("reset", Napi::Function::New<reset>(env));
    return exports;
}

} // namespace

NODE_API_MODULE(winui_control, init)
