// Node-API face of the stand-in's test control (vidora_control.h).
#include <napi.h>

#include <chrono>
#include <string>
#include <thread>

#include "vidora_control.h"

namespace {

// Lets JavaScript drive the control functions of vidora_control.h and adds two timing helpers for
// benchmarks. Each exported wrapper reads loosely typed arguments, makes its native call on the
// JavaScript thread and converts the result; intArg turns a missing or non-numeric argument into 0
// rather than throwing. Calls that take a player handle pass null, so they act on the player
// created last. bareTsfnLoop stands apart: it starts its own threads, which reach JavaScript
// through callNumber, and init ties the names to the functions.
int32_t intArg(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsNumber() ? info[i].As<Napi::Number>().Int32Value() : 0;
}

Napi::Value setCallLog(const Napi::CallbackInfo &info) {
    // The argument is judged by JavaScript truthiness, so 1 or a non-empty string also turns the
    // log on; no argument turns it off.
    vidora_control_set_call_log(info.Length() > 0 && info[0].ToBoolean().Value());
    return info.Env().Undefined();
}

Napi::Value clearCallLog(const Napi::CallbackInfo &info) {
    vidora_control_clear_call_log();
    return info.Env().Undefined();
}

Napi::Value callLog(const Napi::CallbackInfo &info) {
    // The first call only measures. One more byte is reserved because the copy is NUL-terminated.
    std::string text(vidora_control_get_call_log(nullptr, 0) + 1, '\0');
    size_t n = vidora_control_get_call_log(text.data(), text.size());
    // The log can change between the two calls. If it grew, the copy was cut to the buffer and the
    // returned length is too large; if it was cleared, the length is smaller. Taking the minimum
    // handles both and drops the terminator.
    text.resize(std::min(n, text.size() - 1));
    return Napi::String::New(info.Env(), text);
}

Napi::Value setReleaseMode(const Napi::CallbackInfo &info) {
    vidora_control_set_release_mode(intArg(info, 0));
    return info.Env().Undefined();
}

Napi::Value failNextCreate(const Napi::CallbackInfo &info) {
    vidora_control_fail_next_create(intArg(info, 0));
    return info.Env().Undefined();
}

Napi::Value injectFault(const Napi::CallbackInfo &info) {
    // A missing or non-string argument becomes the empty name, which clears the faults instead of
    // reporting an unknown one.
    std::string name = info.Length() > 0 && info[0].IsString() ? info[0].As<Napi::String>().Utf8Value() : "";
    return Napi::Number::New(info.Env(), vidora_control_inject_fault(name.c_str()));
}

Napi::Value livePlayers(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), vidora_control_live_players());
}

Napi::Value releaseCallbacks(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), vidora_control_release_callbacks());
}

Napi::Value noop(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), vidora_control_noop(nullptr));
}

Napi::Value startEmitters(const Napi::CallbackInfo &info) {
    // Read as 64 bits, unlike the other arguments, so a start value beyond the int32 range reaches
    // the library whole.
    int64_t first = info.Length() > 2 && info[2].IsNumber() ? info[2].As<Napi::Number>().Int64Value() : 0;
    return Napi::Number::New(
        info.Env(),
        vidora_control_start_emitters(nullptr, intArg(info, 0), intArg(info, 1), first, intArg(info, 3)));
}

Napi::Value joinEmitters(const Napi::CallbackInfo &info) {
    // Blocks the JavaScript thread until the emitters finish, so callbacks queued for that thread
    // run only afterwards.
    vidora_control_join_emitters(nullptr);
    return info.Env().Undefined();
}

Napi::Value raiseSubtitleCodec(const Napi::CallbackInfo &info) {
    vidora_control_raise_subtitle_codec(nullptr, intArg(info, 0));
    return info.Env().Undefined();
}

Napi::Value threadId(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), double(vidora_control_thread_id()));
}

Napi::Value eventThreads(const Napi::CallbackInfo &info) {
    return Napi::Number::New(info.Env(), vidora_control_event_threads());
}

// The steady clock the stand-in's emitter threads pace by, in nanoseconds.
Napi::Value nowNs(const Napi::CallbackInfo &info) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    // A double holds whole nanoseconds exactly up to 2^53, about 104 days of clock time; beyond
    // that the low digits round.
    return Napi::Number::New(info.Env(),
                             double(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// The bare thread-safe-function loop, for benchmarks: bareTsfnLoop(fn,
// threads, count, intervalUs) starts `threads` threads that each call fn with
// t * count + i, count times, paced as the stand-in's emitter threads are.
// Each thread lets the function go when it is done.
void callNumber(Napi::Env env, Napi::Function fn, std::nullptr_t *, int32_t *value) {
    // Both are empty when queued calls are drained while the environment shuts down; calling into
    // JavaScript then is not possible.
    if (env && fn) {
        // The pointer is never dereferenced: it is cast back to the number it carries, so a null
        // pointer simply means 0.
        fn.Call({Napi::Number::New(env, double(reinterpret_cast<intptr_t>(value)))});
    }
}
using BareTsfn = Napi::TypedThreadSafeFunction<std::nullptr_t, int32_t, callNumber>;

Napi::Value bareTsfnLoop(const Napi::CallbackInfo &info) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !info[0].IsFunction()) {
        Napi::TypeError::New(env, "Expected Function").ThrowAsJavaScriptException();
        return env.Undefined();
    }
    int threads = intArg(info, 1), count = intArg(info, 2), intervalUs = intArg(info, 3);
    // Without a thread nobody would release the function, so it must not be created.
    if (threads <= 0) {
        return env.Undefined();
    }
    // Queue size 0 means no limit, so calls are not refused because the queue is full. The initial
    // thread count must equal the number of Release calls below, one per thread.
    BareTsfn tsfn = BareTsfn::New(env, info[0].As<Napi::Function>(), "BareTsfnLoop", 0, size_t(threads));
    if (env.IsExceptionPending()) {
        return env.Undefined();
    }
    auto base = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        // Everything is captured by value because the threads are detached and outlive this call.
        std::thread([tsfn, t, count, intervalUs, base]() mutable {
            auto next = base;
            for (int i = 0; i < count; ++i) {
                if (intervalUs > 0) {
                    // Deadlines build on the previous deadline, not on the current time, so a late
                    // wake-up does not shift later calls. With an interval of 1000, call i is due
                    // at base + (i + 1) * 1000 microseconds.
                    next += std::chrono::microseconds(intervalUs);
                    std::this_thread::sleep_until(next);
                }
                // The value travels as the pointer itself: nothing to free.
                tsfn.NonBlockingCall(reinterpret_cast<int32_t *>(intptr_t(t * count + i)));
            }
            // The last thread to release lets the function be finalized once its queue is drained.
            tsfn.Release();
        }).detach();
    }
    return env.Undefined();
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    exports.Set("nowNs", Napi::Function::New(env, nowNs, "nowNs"));
    exports.Set("bareTsfnLoop", Napi::Function::New(env, bareTsfnLoop, "bareTsfnLoop"));
    exports.Set("startEmitters", Napi::Function::New(env, startEmitters, "startEmitters"));
    exports.Set("joinEmitters", Napi::Function::New(env, joinEmitters, "joinEmitters"));
    exports.Set("raiseSubtitleCodec", Napi::Function::New(env, raiseSubtitleCodec, "raiseSubtitleCodec"));
    exports.Set("threadId", Napi::Function::New(env, threadId, "threadId"));
    exports.Set("eventThreads", Napi::Function::New(env, eventThreads, "eventThreads"));
    exports.Set("setCallLog", Napi::Function::New(env, setCallLog, "setCallLog"));
    exports.Set("clearCallLog", Napi::Function::New(env, clearCallLog, "clearCallLog"));
    exports.Set("callLog", Napi::Function::New(env, callLog, "callLog"));
    exports.Set("setReleaseMode", Napi::Function::New(env, setReleaseMode, "setReleaseMode"));
    exports.Set("failNextCreate", Napi::Function::New(env, failNextCreate, "failNextCreate"));
    exports.Set("injectFault", Napi::Function::New(env, injectFault, "injectFault"));
    exports.Set("livePlayers", Napi::Function::New(env, livePlayers, "livePlayers"));
    exports.Set("releaseCallbacks", Napi::Function::New(env, releaseCallbacks, "releaseCallbacks"));
    exports.Set("noop", Napi::Function::New(env, noop, "noop"));
    return exports;
}

} // namespace

NODE_API_MODULE(vidora_control, init)
