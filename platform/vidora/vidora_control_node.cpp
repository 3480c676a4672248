// Node-API face of the stand-in's test control (vidora_control.h).
#include <napi.h>

#include <string>

#include "vidora_control.h"

namespace {

int32_t intArg(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsNumber() ? info[i].As<Napi::Number>().Int32Value() : 0;
}

Napi::Value setCallLog(const Napi::CallbackInfo &info) {
    vidora_control_set_call_log(info.Length() > 0 && info[0].ToBoolean().Value());
    return info.Env().Undefined();
}

Napi::Value clearCallLog(const Napi::CallbackInfo &info) {
    vidora_control_clear_call_log();
    return info.Env().Undefined();
}

Napi::Value callLog(const Napi::CallbackInfo &info) {
    std::string text(vidora_control_get_call_log(nullptr, 0) + 1, '\0');
    size_t n = vidora_control_get_call_log(text.data(), text.size());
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

Napi::Object init(Napi::Env env, Napi::Object exports) {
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
