// The JavaScript class ZVNPlayerAPI over one PlayerController, and the
// module's registration. Everything here runs on the JavaScript thread.
#include <napi.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "PlayerCallbackHolder.h"
#include "PlayerController.h"
#include "PlayerJsValues.h"

namespace {

// What one JavaScript environment (the main thread or a worker) keeps: its
// class constructor and the players its objects made, released when the
// environment ends.
struct AddonData {
    // Holds the class strongly, so it stays reachable for the environment's lifetime even if the
    // script drops its own reference to it.
    Napi::FunctionReference constructor;
    // Weak, so this list does not extend a player's life: the ZVNPlayerAPI object holds the
    // counted reference, and an entry here simply expires once the last one is gone. The
    // constructor prunes expired entries before it adds a new one.
    std::vector<std::weak_ptr<PlayerController>> players;
};

// Releases each player that still exists when the environment ends. Entries whose object has
// already let its controller go fail to lock and are skipped.
void releaseEnvironmentPlayers(AddonData *data) {
    for (auto &weak : data->players) {
        // The lock takes a counted reference for the length of the call, so the controller cannot
        // be destroyed while release() is still running on it.
        if (auto c = weak.lock()) {
            c->release();
        }
    }
    data->players.clear();
}

// Whether a thread-safe function still exists: the runtime finalizes it on
// its own when the environment ends, and a release after that would touch
// freed memory.
struct TsfnLife {
    // Held across both the test of `finalized` and the call that follows it. Testing the flag
    // without keeping the lock would let the finalizer run between the test and the use of the
    // function.
    std::mutex mutex;
    // Goes from false to true once, in the finalizer, and is never set back.
    bool finalized = false;
};

// A thread-safe function over a JavaScript callback, as the one-shot fetches
// and the error callback use it.
Napi::ThreadSafeFunction makeWorkerThreadCallback(Napi::Env env, Napi::Function fn,
                                                  const std::shared_ptr<TsfnLife> &life) {
    // The finalizer receives one raw pointer, so a counted reference is put on the heap for it.
    // That keeps the mutex and the flag alive until the finalizer has run, even if every TsfnOwner
    // is gone by then; the finalizer deletes it.
    auto *hold = new std::shared_ptr<TsfnLife>(life);
    // The 0 means a queue without a limit, so BlockingCall does not wait for room. The 1 is the
    // initial count of users: a single Release brings it to zero, after which the runtime drains
    // the queue and finalizes the function.
    return Napi::ThreadSafeFunction::New(
        env, fn, "WorkerThreadCallback", 0, 1,
        [](Napi::Env, std::shared_ptr<TsfnLife> *h) {
            {
                // The inner block ends the lock before the delete below. That delete may drop the
                // last reference to the TsfnLife, and a mutex must not be destroyed while it is
                // locked.
                std::lock_guard<std::mutex> lock((*h)->mutex);
                (*h)->finalized = true;
            }
            // Frees only the heap copy of the pointer. An owner that still exists keeps its own
            // reference and can go on reading `finalized`.
            delete h;
        },
        hold);
}

// Owns a thread-safe function; releases it when the owner ends without
// having delivered, so an answer that never comes does not keep the runtime
// alive. Safe to use from any thread.
struct TsfnOwner {
    // Takes over the one use counted by makeWorkerThreadCallback. `l` must be the same TsfnLife
    // that was given to that function, otherwise the owner would watch a flag that no finalizer
    // ever sets.
    TsfnOwner(Napi::ThreadSafeFunction f, std::shared_ptr<TsfnLife> l)
        : tsfn(std::move(f)), life(std::move(l)) {}
    // Does nothing after a one-shot delivery, because deliver has already given the use back, and
    // nothing after finalization, because the function is gone. In the remaining case, a
    // completion dropped without being called, it gives the use back here.
    ~TsfnOwner() {
        std::lock_guard<std::mutex> lock(life->mutex);
        if (!released && !life->finalized) {
            tsfn.Release();
        }
    }
    // A copy would carry its own `released` flag, and both destructors would then release the same
    // single use. Sharing goes through a shared_ptr to one owner instead.
    TsfnOwner(const TsfnOwner &) = delete;
    TsfnOwner &operator=(const TsfnOwner &) = delete;
    // Queues one job; `once` releases the function afterwards.
    template <typename Job> void deliver(Job *job, bool once) {
        // The lock spans the test, the queueing and the release. Holding it over BlockingCall
        // cannot stall the JavaScript thread in the finalizer for long, since the queue has no
        // limit and the call only appends.
        std::lock_guard<std::mutex> lock(life->mutex);
        // Takes ownership of the job in every case, so a job that can no longer be queued is
        // deleted here. A second call after a one-shot delivery also ends here, which is what
        // limits each fetch to one answer.
        if (released || life->finalized) {
            delete job;
            return;
        }
        // The lambda runs later on the JavaScript thread, not inside this call. It owns the job
        // from then on and deletes it whether or not there was an environment and a function to
        // run it with.
        napi_status status = tsfn.BlockingCall(job, [](Napi::Env env, Napi::Function fn, Job *j) {
            if (env && fn) {
                j->run(env, fn);
            }
            delete j;
        });
        // A call that was not queued never reaches the lambda, so the job has to be freed here.
        // After a successful call it must not be touched again: the JavaScript thread may already
        // have deleted it.
        if (status != napi_ok) {
            delete job;
        }
        // Releasing right after queueing does not lose the job, because the runtime works through
        // the queued calls before it finalizes the function. `released` is set under the same
        // lock, so the destructor does not release a second time.
        if (once) {
            released = true;
            tsfn.Release();
        }
    }
    Napi::ThreadSafeFunction tsfn;
    std::shared_ptr<TsfnLife> life;
    // True once the single use has been given back. Read and written under life->mutex, except for
    // this initial value.
    bool released = false;
};

// Carries one answer from the completion to the JavaScript thread. The three job types are
// aggregates that fetch fills as `Job{result, error}`, so the result must stay the first field and
// the error the second.
struct StreamInfoJob {
    std::shared_ptr<TrackInfo> info;
    PlayerErrorInfo error;
    // The callback receives two arguments in each case: the track info, or undefined when there is
    // none, and then the error object. The script has to look at the error to learn why the info
    // is absent.
    void run(Napi::Env env, Napi::Function fn) {
        fn.Call({info ? Napi::Value(trackInfoToJs(env, *info)) : env.Undefined(), errorInfoToJs(env, error)});
    }
};
// The index is a plain number with no empty state, so it is passed on even when the error reports
// a failure. The callback must judge the answer by its second argument.
struct StreamIndexJob {
    int32_t index;
    PlayerErrorInfo error;
    void run(Napi::Env env, Napi::Function fn) {
        fn.Call({Napi::Number::New(env, index), errorInfoToJs(env, error)});
    }
};
// Same shape as StreamInfoJob: a null `meta` becomes undefined in the first argument, and the
// error object follows in the second.
struct StreamMetaJob {
    std::shared_ptr<StreamMeta> meta;
    PlayerErrorInfo error;
    void run(Napi::Env env, Napi::Function fn) {
        fn.Call(
            {meta ? Napi::Value(streamMetaToJs(env, *meta)) : env.Undefined(), errorInfoToJs(env, error)});
    }
};

// The type tests check the length first, so a missing argument counts as one of the wrong type and
// needs no separate test in the methods. NaN and the infinities are Numbers and pass.
bool isNumber(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsNumber();
}
bool isString(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsString();
}
bool isBoolean(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsBoolean();
}
bool isFunction(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsFunction();
}
// null is not an object for this test, while an array is. The converters that read the fields
// therefore still have to cope with objects of an unexpected shape.
bool isObject(const Napi::CallbackInfo &info, size_t i) {
    return info.Length() > i && info[i].IsObject();
}
// Valid only after isNumber has accepted the same index. The runtime's conversion drops the
// fraction, so 3.9 gives 3; it turns NaN and the infinities into 0, and keeps the low 32 bits of
// larger values, so 4294967297 gives 1.
int32_t int32At(const Napi::CallbackInfo &info, size_t i) {
    return info[i].As<Napi::Number>().Int32Value();
}

// Throwing only marks the exception as pending in the environment; the C++ code runs on. Callers
// therefore return the result at once, and the undefined it carries is not seen by the script,
// which gets the exception.
Napi::Value typeError(Napi::Env env, const char *text) {
    Napi::TypeError::New(env, text).ThrowAsJavaScriptException();
    return env.Undefined();
}

// The text argument i, refused with `error` when it holds a NUL character.
bool textAt(const Napi::CallbackInfo &info, size_t i, std::string &out, const char *error) {
    // On false the exception is already pending and `out` must not be used. The caller returns
    // without throwing again. The argument must have passed isString before.
    if (!textOf(info[i], out)) {
        typeError(info.Env(), error);
        return false;
    }
    return true;
}

// Every method follows one pattern: check the arguments, convert them, then act on the controller
// if there is one. The checks come first, so a wrong argument throws even after destroy(), while a
// correct call on a destroyed object does nothing and returns undefined.
class ZVNPlayerAPI : public Napi::ObjectWrap<ZVNPlayerAPI> {
public:
    static Napi::Function defineClass(Napi::Env env);

    // Throws into JavaScript and leaves m_controller empty when an argument is wrong or no player
    // can be made. live() then answers null, so the destructor copes with such a half-built
    // object.
    explicit ZVNPlayerAPI(const Napi::CallbackInfo &info);
    ~ZVNPlayerAPI() override;

    // Needs no controller, so it serves both the static getVersion on the class and the instance
    // method of the same name.
    static Napi::Value getVersionStatic(const Napi::CallbackInfo &info) {
        return Napi::String::New(info.Env(), zvn_player_get_version());
    }

private:
    using C = PlayerController;

    // The controller until destroy(), or none.
    PlayerController *live() const { return m_destroyed ? nullptr : m_controller.get(); }
    // The controller that answers getters: after destroy() an empty one, which
    // gives the answers of a controller without a player.
    PlayerController *answering() const {
        // Built on the first getter call, even when the object has a live controller, and shared
        // by all objects of the process. It is never deleted, so no destructor runs for it at
        // process exit. Use it for reading only: a setter called on it would change the answers of
        // every destroyed object.
        static PlayerController *none = new PlayerController();
        PlayerController *c = live();
        return c ? c : none;
    }

    // May be called repeatedly: the second call finds no live controller, and the resets and
    // closeChannel accept empty pointers. The order matters: release() must finish before the
    // channel is closed, because closeChannel relies on the library's threads having ended.
    Napi::Value destroy(const Napi::CallbackInfo &info) {
        if (auto c = live()) {
            // Set before release(), so a method of this object that is entered while the release
            // is running already finds no live controller. `c` stays valid meanwhile, because
            // m_controller keeps its reference until the reset below.
            m_destroyed = true;
            c->release();
        }
        // Covers the path on which live() was null, so the object counts as destroyed however
        // destroy() was reached.
        m_destroyed = true;
        m_controller.reset(); // a released controller is never touched again
        closeChannel();
        return info.Env().Undefined();
    }

    // The library's threads have ended (release joins them): nothing more is
    // delivered, and the event function no longer holds the process.
    void closeChannel() {
        // Closing is explicit because dropping the pointer may not be enough: the error callback
        // given to the controller holds its own counted reference to the channel.
        if (m_channel) {
            m_channel->close();
        }
        m_channel.reset();
        m_eventCallbacks.reset();
    }

    // The object's one event function, made when a callback is first set.
    bool ensureChannel(Napi::Env env, PlayerController *c) {
        // One channel serves both the event and the error callbacks, so whichever setter comes
        // second reuses it. The poster is installed only along with a new channel.
        if (m_channel) {
            return true;
        }
        m_channel = PlayerEventChannel::create(env);
        // A failed creation leaves m_channel empty, so the next setter call tries again. The
        // callers return undefined without touching their callbacks.
        if (!m_channel) {
            return false;
        }
        // The poster handed to the controller holds the channel weakly, so it does not keep it
        // alive by itself. A task posted after the channel has gone is dropped without being run.
        std::weak_ptr<PlayerEventChannel> weak = m_channel;
        c->setMainThreadPoster([weak](std::function<void()> task) {
            if (auto channel = weak.lock()) {
                channel->postTask(std::move(task));
            }
        });
        return true;
    }

    // Serves the operations that take no argument and give no answer, such as play and stop. Extra
    // arguments from the script are ignored. It needs no message text, so its instances can be
    // registered directly in defineClass.
    template <void (PlayerController::*Op)()> Napi::Value simple(const Napi::CallbackInfo &info) {
        if (auto c = live()) {
            ((*c).*Op)();
        }
        return info.Env().Undefined();
    }

    // Accepts the seek value as a Number or a BigInt, although the message names only bigint. The
    // value stays 64 bits wide on its way to the controller, unlike the positions of the
    // seekToPosition methods, which are 32 bits wide.
    Napi::Value prepareWithSeekValue(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        const char *text = "Expected (seekValue:bigint, seekType:ZVNSeekType )";
        if (info.Length() < 2 || !(info[0].IsNumber() || info[0].IsBigInt()) || !info[1].IsNumber()) {
            return typeError(env, text);
        }
        int64_t seekValue = 0;
        if (info[0].IsBigInt()) {
            bool lossless = false;
            seekValue = info[0].As<Napi::BigInt>().Int64Value(&lossless);
        } else {
            // A fraction is dropped here, so 1500.7 becomes 1500, and NaN or an infinity becomes
            // 0. Number is exact for whole values up to 2^53; a caller with larger values needs
            // the BigInt form.
            seekValue = info[0].As<Napi::Number>().Int64Value();
        }
        if (auto c = live()) {
            c->prepareWithSeekValue(seekValue, int32At(info, 1));
        }
        return env.Undefined();
    }

    // The position passes through int32At, so the largest one is 2147483647 ms, a little under 25
    // days.
    Napi::Value seekToPosition(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected (positionMs:Number)");
        }
        if (auto c = live()) {
            c->seekToPosition(int32At(info, 0));
        }
        return info.Env().Undefined();
    }

    // A separate method name rather than an optional second argument: here both arguments are
    // required, and a missing mode throws instead of falling back to the behaviour of
    // seekToPosition.
    Napi::Value seekToPosition2(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0) || !isNumber(info, 1)) {
            return typeError(info.Env(), "Expected (positionMs:Number, ZVNSeekMode:Number)");
        }
        if (auto c = live()) {
            c->seekToPosition2(int32At(info, 0), int32At(info, 1));
        }
        return info.Env().Undefined();
    }

    // The member function is a template argument and the message an ordinary one, because a string
    // literal cannot be a template argument. A method registered with the runtime takes only
    // `info`, so each use has a small js... wrapper that supplies the text.
    template <void (PlayerController::*Op)(int32_t)>
    Napi::Value withInt(const Napi::CallbackInfo &info, const char *text) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), text);
        }
        if (auto c = live()) {
            ((*c).*Op)(int32At(info, 0));
        }
        return info.Env().Undefined();
    }

    // Strict about the type: 0, 1 or a string is refused with a TypeError rather than converted by
    // JavaScript's truth rules.
    template <void (PlayerController::*Op)(bool)>
    Napi::Value withBool(const Napi::CallbackInfo &info, const char *text) {
        if (!isBoolean(info, 0)) {
            return typeError(info.Env(), text);
        }
        if (auto c = live()) {
            ((*c).*Op)(info[0].As<Napi::Boolean>().Value());
        }
        return info.Env().Undefined();
    }

    // The double from JavaScript is narrowed to a float, so 1.1 reaches the controller as about
    // 1.10000002. A script that compares a value it reads back should allow for that. The range is
    // not checked here.
    template <void (PlayerController::*Op)(float)> Napi::Value withFloat(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected number for float");
        }
        if (auto c = live()) {
            ((*c).*Op)(info[0].As<Napi::Number>().FloatValue());
        }
        return info.Env().Undefined();
    }

    template <void (PlayerController::*Op)(int32_t, int32_t, int32_t, int32_t)>
    Napi::Value withFour(const Napi::CallbackInfo &info, const char *text) {
        // All four arguments are tested before the controller is called, so a bad last argument
        // cannot leave a rectangle or a margin half applied.
        for (size_t i = 0; i < 4; ++i) {
            if (!isNumber(info, i)) {
                return typeError(info.Env(), text);
            }
        }
        if (auto c = live()) {
            ((*c).*Op)(int32At(info, 0), int32At(info, 1), int32At(info, 2), int32At(info, 3));
        }
        return info.Env().Undefined();
    }

    // The argument is checked before the controller is chosen, so a destroyed object still throws
    // on a missing type and otherwise answers with the empty controller's value.
    Napi::Value getCurrentStreamIndex(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected Number ");
        }
        return Napi::Number::New(info.Env(), answering()->getCurrentStreamIndex(int32At(info, 0)));
    }

    Napi::Value switchStreamWithIndex(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected Number ");
        }
        if (auto c = live()) {
            c->switchStreamWithIndex(int32At(info, 0));
        }
        return info.Env().Undefined();
    }

    Napi::Value attachView(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        // Read without a type test: a value that is not a Number leaves the
        // runtime's conversion error pending and counts as 0.
        int32_t value = info.Length() > 0 ? info[0].As<Napi::Number>().Int32Value() : 0;
        void *handle = reinterpret_cast<void *>(static_cast<intptr_t>(value));
        printf("attachView: %p = %d\n", handle, value);
        fflush(stdout);
        if (auto c = live()) {
            c->attachView(handle);
        }
        return env.Undefined();
    }

    // Takes the address as a required string and an optional flag.
    Napi::Value addExternalSubtitle(const Napi::CallbackInfo &info) {
        const char *text = "Expected String url ";
        if (!isString(info, 0)) {
            return typeError(info.Env(), text);
        }
        std::string url;
        if (!textAt(info, 0, url, text)) {
            return info.Env().Undefined();
        }
        // Anything but a real boolean counts as false without an error: both a missing second
        // argument and the number 1 give false.
        bool flag = isBoolean(info, 1) && info[1].As<Napi::Boolean>().Value();
        if (auto c = live()) {
            c->addExternalSubtitle(url, flag);
        }
        return info.Env().Undefined();
    }

    // Shared by the setters of the current and the default subtitle style, which differ only in
    // the controller method and the message.
    template <void (PlayerController::*Op)(const zvn_subtitle_style &)>
    Napi::Value withStyle(const Napi::CallbackInfo &info, const char *text) {
        if (!isObject(info, 0)) {
            return typeError(info.Env(), text);
        }
        // The braces zero every field first, so whatever the converter does not fill has a defined
        // value rather than stack contents.
        zvn_subtitle_style style{};
        if (!subtitleStyleFromJs(info.Env(), info[0].As<Napi::Object>(), style)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            ((*c).*Op)(style);
        }
        return info.Env().Undefined();
    }

    // Takes two required numbers and an optional string that goes to the controller with them.
    Napi::Value switchStreamAndStoreIndex(const Napi::CallbackInfo &info) {
        const char *text = "Expected Number ";
        if (!isNumber(info, 0) || !isNumber(info, 1)) {
            return typeError(info.Env(), text);
        }
        std::string stored;
        // The string is read only if it is one. A missing or differently typed third argument
        // leaves `stored` empty and raises no error; a string that textAt refuses stops the call.
        if (isString(info, 2) && !textAt(info, 2, stored, text)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            c->switchStreamAndStoreIndex(int32At(info, 0), int32At(info, 1), stored);
        }
        return info.Env().Undefined();
    }

    Napi::Value setDNSResolve(const Napi::CallbackInfo &info) {
        const char *text = "Expected two arguments (string, string)";
        if (!isString(info, 0) || !isString(info, 1)) {
            return typeError(info.Env(), text);
        }
        std::string first, second;
        // The second string is not read when the first was refused, so at most one exception is
        // raised. The controller gets both strings or neither.
        if (!textAt(info, 0, first, text) || !textAt(info, 1, second, text)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            c->setDNSResolve(first, second);
        }
        return info.Env().Undefined();
    }

    Napi::Value setAccurateSeekMaxInterval(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected Number for maxIntervalMs");
        }
        // Clamped rather than cut to the low 32 bits, which could turn a long
        // interval negative.
        int64_t v = info[0].As<Napi::Number>().Int64Value();
        // With 3000000000 the low 32 bits would read as -1294967296, whereas the clamp gives
        // 2147483647. Values already in range pass unchanged, negative ones included. This is why
        // int32At is not used here.
        int32_t clamped = int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
        if (auto c = live()) {
            c->setAccurateSeekMaxInterval(clamped);
        }
        return info.Env().Undefined();
    }

    // Does the same as withBool but also writes the value to standard output, flushed at once so
    // the line is not held back in a buffer. The line appears even when the object is destroyed
    // and nothing is set.
    Napi::Value setAutoPlay(const Napi::CallbackInfo &info) {
        if (!isBoolean(info, 0)) {
            return typeError(info.Env(), "Expected boolean ");
        }
        bool enabled = info[0].As<Napi::Boolean>().Value();
        printf("setAutoPlay: %d\n", enabled ? 1 : 0);
        fflush(stdout);
        if (auto c = live()) {
            c->setAutoPlay(enabled);
        }
        return info.Env().Undefined();
    }

    Napi::Value setDataSource(const Napi::CallbackInfo &info) {
        const char *text = "Expected url string ";
        if (!isString(info, 0)) {
            return typeError(info.Env(), text);
        }
        // The text is copied into a std::string before the controller is looked up, so nothing
        // passed on depends on the JavaScript value staying alive.
        std::string url;
        if (!textAt(info, 0, url, text)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            c->setDataSource(url);
        }
        return info.Env().Undefined();
    }

    Napi::Value setDiskCacheConfig(const Napi::CallbackInfo &info) {
        if (!isObject(info, 0)) {
            return typeError(info.Env(), "Expected ZVNDiskCacheConfig object");
        }
        // Starts from the defaults of ZVNDiskCacheConfig and is filled by the converter. If that
        // fails, the controller is not called and keeps the settings it had.
        ZVNDiskCacheConfig config;
        if (!diskCacheConfigFromJs(info.Env(), info[0].As<Napi::Object>(), config)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            c->setDiskCacheConfig(config);
        }
        return info.Env().Undefined();
    }

    Napi::Value setPlayerConfig(const Napi::CallbackInfo &info) {
        if (!isObject(info, 0)) {
            return typeError(info.Env(), "Expected ZVNPlayerConfig instance ");
        }
        ZVNPlayerConfig config;
        if (!playerConfigFromJs(info.Env(), info[0].As<Napi::Object>(), config)) {
            return info.Env().Undefined(); // a failed read sends nothing
        }
        if (auto c = live()) {
            c->applyPlayerConfig(config);
        }
        return info.Env().Undefined();
    }

    // A controller without parameters to report returns an empty pointer, which becomes undefined.
    // Scripts have to test for that before they read a field.
    Napi::Value getCurrentVideoParams(const Napi::CallbackInfo &info) {
        auto p = answering()->getCurrentVideoParams();
        return p ? Napi::Value(videoParamsToJs(info.Env(), *p)) : info.Env().Undefined();
    }

    // The one-shot fetches: the completion owns the callback's thread-safe
    // function and delivers at most once.
    template <typename Job, typename Completion, void (PlayerController::*Op)(int32_t, Completion)>
    Napi::Value fetch(const Napi::CallbackInfo &info, const char *text) {
        Napi::Env env = info.Env();
        // Both arguments are checked before anything is allocated, so a wrong call throws and its
        // callback is never invoked.
        if (!isNumber(info, 0) || !isFunction(info, 1)) {
            return typeError(env, text);
        }
        int32_t type = int32At(info, 0);
        auto c = live();
        // Tested before the thread-safe function is made, so a destroyed object creates nothing
        // that would need releasing. The script's callback is then not called at all.
        if (!c) {
            return env.Undefined();
        }
        // Created first because two sides need the same instance: the finalizer, which sets the
        // flag, and the owner, which reads it.
        auto life = std::make_shared<TsfnLife>();
        Napi::ThreadSafeFunction tsfn = makeWorkerThreadCallback(env, info[1].As<Napi::Function>(), life);
        // A failed creation leaves the exception pending and an empty function. Returning here
        // means that no owner is ever built around it.
        if (env.IsExceptionPending()) {
            return env.Undefined();
        }
        // Shared rather than held by value, because TsfnOwner cannot be copied while the lambda
        // that captures it has to be. When the last copy of the completion goes, so does the
        // owner, and its destructor releases the function if no answer was delivered.
        auto owner = std::make_shared<TsfnOwner>(std::move(tsfn), life);
        ((*c).*Op)(type, [owner](auto result, const PlayerErrorInfo &error) {
            owner->deliver(new Job{result, error}, true);
        });
        return env.Undefined();
    }

    // Replaces the whole set of event callbacks by those of one object. The channel reads the
    // object first, and only after that has worked does the controller get a new holder.
    Napi::Value setPlaybackEventCallback(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        if (!isObject(info, 0)) {
            return typeError(env, "Expected AbstractCallback instance");
        }
        auto c = live();
        if (!c || !ensureChannel(env, c)) {
            return env.Undefined();
        }
        // Starts with every entry false and goes through installCallbacks before the holder is
        // built from it, so these two steps cannot change places.
        std::array<bool, kPlayerCallbackCount> present{};
        uint64_t id = m_channel->installCallbacks(info[0].As<Napi::Object>(), present);
        if (id == 0) {
            return env.Undefined(); // the old callbacks stay
        }
        // The holder this object held before ends when the controller lets go too.
        m_eventCallbacks = std::make_shared<PlayerCallbackHolder>(m_channel, id, present);
        c->setPlaybackEventCallback(m_eventCallbacks);
        return env.Undefined();
    }

    // Installs the function in the channel and gives the controller a lambda that knows it only by
    // its id. The lambda touches no JavaScript value itself: the conversion of the error happens
    // in the job it posts.
    Napi::Value setPlaybackErrorCallback(const Napi::CallbackInfo &info) {
        Napi::Env env = info.Env();
        if (!isFunction(info, 0)) {
            return typeError(env, "Expected Function");
        }
        auto c = live();
        if (!c || !ensureChannel(env, c)) {
            return env.Undefined();
        }
        // Errors share the events' function, so they keep their place among the
        // events; the callback replaced here is let go at once.
        uint64_t id = m_channel->installErrorCallback(info[0].As<Napi::Function>());
        // A counted reference, so the channel object exists for as long as the controller can call
        // the lambda. The inner lambda copies `error`, because the reference it came from is valid
        // only during the call and the job runs later.
        std::shared_ptr<PlayerEventChannel> channel = m_channel;
        c->setPlaybackErrorCallback([channel, id](const PlayerErrorInfo &error) {
            channel->postEvent(
                id, -1, [error](Napi::Env env, Napi::Function fn) { fn.Call({errorInfoToJs(env, error)}); });
        });
        return env.Undefined();
    }

    Napi::Value setAdjustVideoColor(const Napi::CallbackInfo &info) {
        if (!isObject(info, 0)) {
            return typeError(info.Env(), "Expected ZVNVideoColorAdjustmentParams param ");
        }
        // The three values start at 0, so a value the converter leaves alone goes to the
        // controller as 0, not as the setting currently in force.
        zvn_video_color_adjustment_params p{0, 0, 0};
        if (!videoColorFromJs(info.Env(), info[0].As<Napi::Object>(), p)) {
            return info.Env().Undefined();
        }
        if (auto c = live()) {
            c->setAdjustVideoColor(p.brightness, p.contrast, p.saturation);
        }
        return info.Env().Undefined();
    }

    // Depends only on the code it is given, not on a player, so it gives the same answer before
    // and after destroy().
    Napi::Value getErrorCategory(const Napi::CallbackInfo &info) {
        if (!isNumber(info, 0)) {
            return typeError(info.Env(), "Expected (code:Number)");
        }
        return Napi::Number::New(info.Env(), errorCategoryOf(int32At(info, 0)));
    }

    // Methods registered by defineClass.
    Napi::Value jsSetScaleMode(const Napi::CallbackInfo &info) {
        return withInt<&C::setScaleMode>(info, "Expected Number ");
    }
    Napi::Value jsGetScaleMode(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), answering()->getScaleMode());
    }
    Napi::Value jsSetSubtitleWindowsMargin(const Napi::CallbackInfo &info) {
        return withFour<&C::setSubtitleWindowsMargin>(info, "Expected Parameters (left, top, right, bottom)");
    }
    Napi::Value jsSetOpenHDR(const Napi::CallbackInfo &info) {
        return withBool<&C::setOpenHDR>(info, "Expected boolean");
    }
    Napi::Value jsGetOpenHDR(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), answering()->getOpenHDR());
    }
    Napi::Value jsGetIsSupportHDR(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), answering()->getIsSupportHDR());
    }
    Napi::Value jsGetVideoDynamicRange(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), answering()->getVideoDynamicRange());
    }
    Napi::Value jsSyncUpdateViewPos(const Napi::CallbackInfo &info) {
        return withFour<&C::syncUpdateViewPos>(info, "Expected Parameters (x, y, width, height)");
    }
    Napi::Value jsSyncUpdateViewPos2(const Napi::CallbackInfo &info) {
        return withInt<&C::syncUpdateViewPos2>(info, "Expected Parameters (ZVNWindowEvent)");
    }
    Napi::Value jsChangeScreen(const Napi::CallbackInfo &info) {
        return withFour<&C::changeScreen>(info, "Expected Parameters (x, y, width, height)");
    }
    Napi::Value jsRemoveExternalSubtitle(const Napi::CallbackInfo &info) {
        return withInt<&C::removeExternalSubtitle>(info, "Expected Number for index");
    }
    Napi::Value jsSetSubtitleStyleSetting(const Napi::CallbackInfo &info) {
        return withStyle<&C::setSubtitleStyleSetting>(info, "Expected ZVNSubtitleStyle object instance");
    }
    Napi::Value jsGetSubtitleEnabled(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), answering()->getSubtitleEnabled());
    }
    Napi::Value jsSwitchSubtitleIndex(const Napi::CallbackInfo &info) {
        return withInt<&C::switchSubtitleIndex>(info, "Expected Number for index");
    }
    Napi::Value jsSetIPResolveType(const Napi::CallbackInfo &info) {
        return withInt<&C::setIPResolveType>(info, "Expected Number for ZVNIPResolveType");
    }
    Napi::Value jsSetHardwareDecoderEnabled(const Napi::CallbackInfo &info) {
        return withBool<&C::setHardwareDecoderEnabled>(info, "Expected boolean");
    }
    Napi::Value jsSetLooping(const Napi::CallbackInfo &info) {
        return withBool<&C::setLooping>(info, "Expected boolean ");
    }
    Napi::Value jsSetMuted(const Napi::CallbackInfo &info) {
        return withBool<&C::setMuted>(info, "Expected boolean ");
    }
    // Converted to double because a JavaScript Number is one. Whole values up to 2^53 survive that
    // exactly.
    Napi::Value jsGetCurrentTotalDuration(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), double(answering()->getCurrentTotalDuration()));
    }
    Napi::Value jsGetCurrentPosition(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), double(answering()->getCurrentPosition()));
    }
    Napi::Value jsGetCurrentPlaybackSpeed(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), double(answering()->getCurrentPlaybackSpeed()));
    }
    Napi::Value jsGetCurrentState(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), answering()->getCurrentState());
    }
    // withFloat hands setVolume its fraction, but a volume of 55.9 is reported here as 55 and one
    // of 0.5 as 0, so a script may not read back exactly what it set.
    Napi::Value jsGetCurrentVolume(const Napi::CallbackInfo &info) {
        // Cut toward zero to a whole number.
        return Napi::Number::New(info.Env(), double(int32_t(answering()->getCurrentVolume())));
    }
    // The three template arguments belong together: the controller method has to take the named
    // completion type, and its result has to fit the first field of the job type.
    Napi::Value jsFetchCurrentStreamInfo(const Napi::CallbackInfo &info) {
        return fetch<StreamInfoJob, StreamInfoCompletion, &C::fetchCurrentStreamInfo>(
            info, "Expected Parameters: (type: number, callback: function)");
    }
    Napi::Value jsFetchCurrentStreamIndex(const Napi::CallbackInfo &info) {
        return fetch<StreamIndexJob, StreamIndexCompletion, &C::fetchCurrentStreamIndex>(
            info, "Expected Parameter type and callback function");
    }
    Napi::Value jsFetchCurrentStreamMeta(const Napi::CallbackInfo &info) {
        return fetch<StreamMetaJob, StreamMetaCompletion, &C::fetchCurrentStreamMeta>(
            info, "Expected Parameter type and callback function");
    }
    Napi::Value jsGetCurrentSubtitleStyleSetting(const Napi::CallbackInfo &info) {
        return subtitleStyleToJs(info.Env(), answering()->getCurrentSubtitleStyleSetting());
    }
    Napi::Value jsGetDefaultSubtitleStyleSetting(const Napi::CallbackInfo &info) {
        return subtitleStyleToJs(info.Env(), answering()->getDefaultSubtitleStyleSetting());
    }
    Napi::Value jsSetDefaultSubtitleStyleSetting(const Napi::CallbackInfo &info) {
        return withStyle<&C::setDefaultSubtitleStyleSetting>(info, "Expected object ZVNSubtitleStyle ");
    }
    Napi::Value jsSetRenderColorMode(const Napi::CallbackInfo &info) {
        return withInt<&C::setRenderColorMode>(info, "Expected number ColorMode ");
    }
    Napi::Value jsGetRenderColorMode(const Napi::CallbackInfo &info) {
        return Napi::Number::New(info.Env(), answering()->getRenderColorMode());
    }
    Napi::Value jsGetAdjustVideoColor(const Napi::CallbackInfo &info) {
        return videoColorToJs(info.Env(), answering()->getAdjustVideoColor());
    }
    // A constant answer that does not ask the controller, so it is true after destroy() as well.
    Napi::Value jsIsSupportColorAdjust(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), true);
    }
    Napi::Value jsSetAudioStereo(const Napi::CallbackInfo &info) {
        return withBool<&C::setAudioStereo>(info, "Expected Boolean ");
    }
    Napi::Value jsSetAudioPassthrough(const Napi::CallbackInfo &info) {
        return withBool<&C::setAudioPassthrough>(info, "Expected Boolean ");
    }
    Napi::Value jsIsAudioPassthroughTrack(const Napi::CallbackInfo &info) {
        return Napi::Boolean::New(info.Env(), answering()->isAudioPassthroughTrack());
    }
    Napi::Value jsGetVersion(const Napi::CallbackInfo &info) { return getVersionStatic(info); }

    // Counted: until destroy() the controller outlives its teardown, so the
    // JavaScript thread never meets an ended one.
    std::shared_ptr<PlayerController> m_controller;
    // Never set back to false, so a destroyed object cannot be revived; the script has to
    // construct a new one.
    bool m_destroyed = false;
    // Empty until the first event or error callback is set, and empty again after closeChannel.
    std::shared_ptr<PlayerEventChannel> m_channel;
    // The current callbacks, shared with the controller.
    std::shared_ptr<PlayerCallbackHolder> m_eventCallbacks;
};

// Checks the player type, reads the optional log settings, and only then creates the player, so a
// wrong argument does not take up the player slot. Each early return leaves m_controller empty.
ZVNPlayerAPI::ZVNPlayerAPI(const Napi::CallbackInfo &info) : Napi::ObjectWrap<ZVNPlayerAPI>(info) {
    Napi::Env env = info.Env();
    if (!isNumber(info, 0)) {
        Napi::TypeError::New(env, "Number expected").ThrowAsJavaScriptException();
        return;
    }
    int32_t playerType = int32At(info, 0);
    // Stays empty when the second argument is missing or not an object, which createPlayer can
    // tell apart from settings that were given. A string in that place is ignored, not refused.
    std::optional<PlayerLogOptions> options;
    if (isObject(info, 1)) {
        PlayerLogOptions o;
        if (!logConfigFromJs(env, info[1].As<Napi::Object>(), o)) {
            return;
        }
        options = o;
    }
    auto controller = createPlayer(playerType, options);
    // Creation can fail even with valid arguments. The script gets an Error here rather than a
    // TypeError, so it can tell this case from a wrong call.
    if (!controller) {
        Napi::Error::New(env, "Failed to create ZVNPlayerAPI").ThrowAsJavaScriptException();
        return;
    }
    m_controller = controller;
    if (auto *data = env.GetInstanceData<AddonData>()) {
        // Without this, a script that makes and destroys players over and over would grow the list
        // by one dead entry each time until the environment ended.
        std::erase_if(data->players, [](const auto &w) { return w.expired(); });
        data->players.push_back(controller);
    }
}

// Runs when the object is collected. It keeps the order of destroy(): release the player, drop the
// controller, then close the channel. After destroy() live() is null and the remaining steps find
// empty pointers.
ZVNPlayerAPI::~ZVNPlayerAPI() {
    // An object collected without destroy() would otherwise hold the one
    // player slot of the process for good.
    if (auto c = live()) {
        c->release();
    }
    m_controller.reset();
    closeChannel();
}

Napi::Function ZVNPlayerAPI::defineClass(Napi::Env env) {
    using Self = ZVNPlayerAPI;
    // The strings are the names a script sees; the js prefix of some C++ methods does not appear
    // in them. The methods are template arguments, fixed when the code is compiled, so a new
    // method stays invisible to scripts until it has an entry here.
    return DefineClass(
        env, "ZVNPlayerAPI",
        {
            InstanceMethod<&Self::destroy>("destroy"),
            InstanceMethod<&Self::simple<&C::prepare>>("prepare"),
            InstanceMethod<&Self::prepareWithSeekValue>("prepareWithSeekValue"),
            InstanceMethod<&Self::simple<&C::play>>("play"),
            InstanceMethod<&Self::simple<&C::pause>>("pause"),
            InstanceMethod<&Self::simple<&C::stop>>("stop"),
            InstanceMethod<&Self::simple<&C::restart>>("restart"),
            InstanceMethod<&Self::seekToPosition>("seekToPosition"),
            InstanceMethod<&Self::seekToPosition2>("seekToPosition2"),
            InstanceMethod<&Self::switchStreamWithIndex>("switchStreamWithIndex"),
            InstanceMethod<&Self::getCurrentStreamIndex>("getCurrentStreamIndex"),
            InstanceMethod<&Self::jsSetScaleMode>("setScaleMode"),
            InstanceMethod<&Self::jsGetScaleMode>("getScaleMode"),
            InstanceMethod<&Self::jsSetSubtitleWindowsMargin>("setSubtitleWindowsMargin"),
            InstanceMethod<&Self::jsSetOpenHDR>("setOpenHDR"),
            InstanceMethod<&Self::jsGetOpenHDR>("getOpenHDR"),
            InstanceMethod<&Self::jsGetIsSupportHDR>("getIsSupportHDR"),
            InstanceMethod<&Self::jsGetVideoDynamicRange>("getVideoDynamicRange"),
            InstanceMethod<&Self::simple<&C::detachView>>("detachView"),
            InstanceMethod<&Self::attachView>("attachView"),
            InstanceMethod<&Self::jsSyncUpdateViewPos>("syncUpdateViewPos"),
            InstanceMethod<&Self::jsSyncUpdateViewPos2>("syncUpdateViewPos2"),
            InstanceMethod<&Self::simple<&C::notifyWindowClosed>>("notifyWindowClosed"),
            InstanceMethod<&Self::jsChangeScreen>("changeScreen"),
            InstanceMethod<&Self::addExternalSubtitle>("addExternalSubtitle"),
            InstanceMethod<&Self::jsRemoveExternalSubtitle>("removeExternalSubtitle"),
            InstanceMethod<&Self::jsSetSubtitleStyleSetting>("setSubtitleStyleSetting"),
            InstanceMethod<&Self::simple<&C::hideSubtitle>>("hideSubtitle"),
            InstanceMethod<&Self::simple<&C::showSubtitle>>("showSubtitle"),
            InstanceMethod<&Self::jsGetSubtitleEnabled>("getSubtitleEnabled"),
            InstanceMethod<&Self::jsSwitchSubtitleIndex>("switchSubtitleIndex"),
            InstanceMethod<&Self::switchStreamAndStoreIndex>("switchStreamAndStoreIndex"),
            InstanceMethod<&Self::setDNSResolve>("setDNSResolve"),
            InstanceMethod<&Self::jsSetIPResolveType>("setIPResolveType"),
            InstanceMethod<&Self::setAccurateSeekMaxInterval>("setAccurateSeekMaxInterval"),
            InstanceMethod<&Self::jsSetHardwareDecoderEnabled>("setHardwareDecoderEnabled"),
            InstanceMethod<&Self::withFloat<&C::setVolume>>("setVolume"),
            InstanceMethod<&Self::withFloat<&C::setPlaybackSpeed>>("setPlaybackSpeed"),
            InstanceMethod<&Self::jsSetLooping>("setLooping"),
            InstanceMethod<&Self::jsSetMuted>("setMuted"),
            InstanceMethod<&Self::setAutoPlay>("setAutoPlay"),
            InstanceMethod<&Self::setDataSource>("setDataSource"),
            InstanceMethod<&Self::setDiskCacheConfig>("setDiskCacheConfig"),
            InstanceMethod<&Self::getCurrentVideoParams>("getCurrentVideoParams"),
            InstanceMethod<&Self::setPlayerConfig>("setPlayerConfig"),
            InstanceMethod<&Self::jsGetCurrentTotalDuration>("getCurrentTotalDuration"),
            InstanceMethod<&Self::jsGetCurrentPosition>("getCurrentPosition"),
            InstanceMethod<&Self::jsGetCurrentPlaybackSpeed>("getCurrentPlaybackSpeed"),
            InstanceMethod<&Self::jsGetCurrentState>("getCurrentState"),
            InstanceMethod<&Self::jsGetCurrentVolume>("getCurrentVolume"),
            InstanceMethod<&Self::jsFetchCurrentStreamInfo>("fetchCurrentStreamInfo"),
            InstanceMethod<&Self::jsFetchCurrentStreamIndex>("fetchCurrentStreamIndex"),
            InstanceMethod<&Self::jsFetchCurrentStreamMeta>("fetchCurrentStreamMeta"),
            InstanceMethod<&Self::setPlaybackEventCallback>("setPlaybackEventCallback"),
            InstanceMethod<&Self::setPlaybackErrorCallback>("setPlaybackErrorCallback"),
            InstanceMethod<&Self::jsGetCurrentSubtitleStyleSetting>("getCurrentSubtitleStyleSetting"),
            InstanceMethod<&Self::jsGetDefaultSubtitleStyleSetting>("getDefaultSubtitleStyleSetting"),
            InstanceMethod<&Self::jsSetDefaultSubtitleStyleSetting>("setDefaultSubtitleStyleSetting"),
            InstanceMethod<&Self::jsSetRenderColorMode>("setRenderColorMode"),
            InstanceMethod<&Self::jsGetRenderColorMode>("getRenderColorMode"),
            InstanceMethod<&Self::setAdjustVideoColor>("setAdjustVideoColor"),
            InstanceMethod<&Self::jsGetAdjustVideoColor>("getAdjustVideoColor"),
            InstanceMethod<&Self::jsIsSupportColorAdjust>("isSupportColorAdjust"),
            InstanceMethod<&Self::jsSetAudioStereo>("setAudioStereo"),
            InstanceMethod<&Self::jsSetAudioPassthrough>("setAudioPassthrough"),
            InstanceMethod<&Self::jsIsAudioPassthroughTrack>("isAudioPassthroughTrack"),
            InstanceMethod<&Self::getErrorCategory>("getErrorCategory"),
            InstanceMethod<&Self::jsGetVersion>("getVersion"),
        });
}

// The environment ends (process exit, a worker stopping): its live players go.
void finalizeAddonData(Napi::Env, AddonData *data) {
    // The players go before the data, because the list that finds them is part of it.
    releaseEnvironmentPlayers(data);
    delete data;
}

// Runs once for each environment that loads the module. It builds the class, attaches the
// per-environment data, and fills `exports` with the class and the table of error categories.
Napi::Object initModule(Napi::Env env, Napi::Object exports) {
    Napi::Function ctor = ZVNPlayerAPI::defineClass(env);
    // If the class could not be defined, the exports go back unchanged with the exception pending,
    // before any data is allocated.
    if (env.IsExceptionPending()) {
        return exports;
    }
    // One constructor reference and one player list per environment, so a
    // worker's module never touches the main thread's.
    auto *data = new AddonData();
    data->constructor = Napi::Persistent(ctor);
    // Hands `data` over to the environment, which calls finalizeAddonData when it ends, so nothing
    // else may delete it. The constructor of ZVNPlayerAPI finds it again through GetInstanceData.
    env.SetInstanceData<AddonData, finalizeAddonData>(data);
    // Set on the class itself, so a script can ask for the version without creating a player.
    ctor.Set("getVersion", Napi::Function::New(env, ZVNPlayerAPI::getVersionStatic, "getVersion"));
    exports.Set("ZVNPlayerAPI", ctor);
    Napi::Object errorType = Napi::Object::New(env);
    // The numbers come from the C++ constants, so the table the script sees cannot drift from
    // them. A new category has to be added here by hand to become visible.
    const std::pair<const char *, int32_t> types[] = {
        {"UNKNOWN", UNKNOWN}, {"NETWORK", NETWORK},     {"SOURCE", SOURCE},    {"CODEC", CODEC},
        {"RENDER", RENDER},   {"OPERATION", OPERATION}, {"INTERNAL", INTERNAL}};
    for (auto [key, value] : types) {
        errorType.Set(key, value);
    }
    exports.Set("ZVNPlayerErrorType", errorType);
    return exports;
}

} // namespace

// Names the function the runtime calls to initialize the module. The object it returns is what
// require() gives the script.
NODE_API_MODULE(zvosAddon, initModule)
