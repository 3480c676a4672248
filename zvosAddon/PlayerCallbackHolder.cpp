/*
 * Carries the player library's events from its threads to JavaScript callbacks. A holder method
 * packs its arguments into a closure, deliver drops it when the callback was not supplied, and
 * post queues the rest as a Job on the thread-safe function; callJs later runs the job on the
 * JavaScript thread and checks its id against the installed callbacks first. create comes first,
 * then installCallbacks, whose id and presence flags a PlayerCallbackHolder is built with. State,
 * under its lock, is shared by posting threads, close and the runtime's finalizer, while Context
 * belongs to the JavaScript thread and is deleted by that finalizer.
 */
#include "PlayerCallbackHolder.h"

#include <cstdio>
#include <shared_mutex>
#include <string>
#include <vector>

#include "PlayerJsValues.h"

// The order must match PlayerCallbackSlot, because a slot number indexes this table, the presence
// flags and the stored references: slot 2 is kOnPlayStateChanged and reads "onPlayStateChanged".
// Moving an entry in one place alone would send events to the wrong callback.
const char *const kPlayerCallbackNames[kPlayerCallbackCount] = {
    "onPlayPositionUpdated",
    "onPlayBufferPositionUpdated",
    "onPlayStateChanged",
    "onVideoSizeChanged",
    "onAutoPlayStart",
    "onPlayCompleted",
    "onPlayFirstFrame",
    "onMediaInfoInitialized",
    "onLoadingBegin",
    "onLoadingProgress",
    "onLoadingEnd",
    "onPlayDownloadSpeed",
    "onSubtitleExternalAdded",
    "onPlaySeekStart",
    "onPlaySeekCompleted",
    "onStreamSwitchCompleted",
    "onStreamOperated",
    "onStreamPrepared",
    "onRenderModeChanged",
    "onAudioPassthroughSetup",
    "onNetWorkStateChange",
    "onSubtitleHierarchy",
};

// The JavaScript thread's side: the callbacks jobs are delivered to.
struct PlayerEventChannel::Context {
    // Full size from the start, so callJs can index a slot before anything is installed; it skips
    // empty references.
    std::vector<Napi::FunctionReference> callbacks =
        std::vector<Napi::FunctionReference>(kPlayerCallbackCount);
    uint64_t holderId = 0;
    Napi::FunctionReference errorCallback;
    uint64_t errorId = 0;
    // One counter serves holders and error callbacks, so an id is not given out twice: holder 1,
    // error callback 2, next holder 3.
    uint64_t lastId = 0;
    bool closed = false;
};

// Either an event (id, slot, call) or a task. callJs tells them apart by whether task is set, and
// then ignores the other fields.
struct PlayerEventChannel::Job {
    uint64_t id = 0;
    int slot = 0;
    Call call;
    std::function<void()> task;
};

// Shared with the runtime's finalizer: whether the function still exists.
struct PlayerEventChannel::State {
    using Tsfn = Napi::TypedThreadSafeFunction<Context, Job, &PlayerEventChannel::callJs>;
    std::shared_mutex mutex; // shared by posting threads, exclusive to end the function
    Tsfn tsfn;
    bool closed = false;    // released by us: nothing more is queued
    bool finalized = false; // ended by the runtime: the context is gone
};

void PlayerEventChannel::callJs(Napi::Env env, Napi::Function, Context *context, Job *job) {
    // Ownership is taken before the checks, so the job is freed on the early returns too,
    // including the calls with a null env that the runtime makes while it shuts down.
    std::unique_ptr<Job> owned(job);
    if (!env || !context || context->closed) {
        return; // ending: the job is dropped
    }
    // The runtime runs each job in a handle scope of its own.
    if (job->task) {
        // A task carries no id to match, so replacing the callbacks does not drop it; closing the
        // channel does.
        job->task();
        return;
    }
    Napi::FunctionReference *fn = nullptr;
    // A negative slot means the error callback. If error callback 2 has been replaced by 3, a
    // queued job with id 2 leaves fn null and nothing is called.
    if (job->slot < 0) {
        fn = job->id == context->errorId ? &context->errorCallback : nullptr;
    } else if (job->id == context->holderId && job->slot < kPlayerCallbackCount) {
        fn = &context->callbacks[size_t(job->slot)];
    }
    if (fn && !fn->IsEmpty()) {
        // An exception the callback throws is left to the runtime.
        job->call(env, fn->Value());
    }
}

std::shared_ptr<PlayerEventChannel> PlayerEventChannel::create(Napi::Env env) {
    auto state = std::make_shared<State>();
    auto *context = new Context();
    // The finalizer gets its own reference to the State, so the lock and flags outlast whichever
    // of channel and function ends first.
    auto *hold = new std::shared_ptr<State>(state);
    // Queue size 0 means no limit, and the thread count of 1 means that a single Release ends the
    // function.
    State::Tsfn tsfn = State::Tsfn::New(
        env, "WorkerThreadCallback", 0, 1, context,
        [](Napi::Env, std::shared_ptr<State> *h, Context *c) {
            {
                // The exclusive lock waits for posts in progress; later ones see closed and do not
                // touch the ended function.
                std::lock_guard<std::shared_mutex> lock((*h)->mutex);
                (*h)->finalized = true;
                (*h)->closed = true;
            }
            delete c; // the callbacks' references end on the JavaScript thread
            // Deleted after the lock's scope has ended, because this may be the last reference to
            // the State that contains the mutex.
            delete h;
        },
        hold);
    // No function exists to run the finalizer, so what it would have freed is freed here.
    if (env.IsExceptionPending()) {
        delete context;
        delete hold;
        return nullptr;
    }
    state->tsfn = tsfn;
    std::shared_ptr<PlayerEventChannel> channel(new PlayerEventChannel());
    channel->m_state = std::move(state);
    channel->m_context = context;
    return channel;
}

PlayerEventChannel::~PlayerEventChannel() {
    // May run on a library thread: releasing is safe from any thread, and the
    // context is deleted by the finalizer on the JavaScript thread.
    std::lock_guard<std::shared_mutex> lock(m_state->mutex);
    // close() may have released the function already, and the runtime may have ended it; a second
    // Release would exceed the count of 1.
    if (!m_state->closed && !m_state->finalized) {
        m_state->closed = true;
        m_state->tsfn.Release();
    }
}

// References are gathered in a local vector and installed at the end, so a failure halfway leaves
// the previous holder working. The present array is filled along the way and means nothing when
// the answer is 0.
uint64_t PlayerEventChannel::installCallbacks(Napi::Object callbacks,
                                              std::array<bool, kPlayerCallbackCount> &present) {
    Napi::Env env = callbacks.Env();
    std::vector<Napi::FunctionReference> refs(kPlayerCallbackCount);
    for (int i = 0; i < kPlayerCallbackCount; ++i) {
        present[size_t(i)] = false;
        // Has and Get can both run JavaScript (a proxy or a getter), so a pending exception is
        // looked for after both.
        bool has = callbacks.Has(kPlayerCallbackNames[i]);
        if (env.IsExceptionPending()) {
            return 0;
        }
        if (!has) {
            continue;
        }
        Napi::Value value = callbacks.Get(kPlayerCallbackNames[i]);
        if (env.IsExceptionPending()) {
            return 0;
        }
        if (!value.IsFunction()) {
            Napi::TypeError::New(env, "Expected AbstractCallback instance").ThrowAsJavaScriptException();
            return 0;
        }
        refs[size_t(i)] = Napi::Persistent(value.As<Napi::Function>());
        present[size_t(i)] = true;
    }
    {
        // Once finalized, m_context is deleted. The lock can be dropped before the context is used
        // because the finalizer runs on this same thread.
        std::lock_guard<std::shared_mutex> lock(m_state->mutex);
        if (m_state->finalized) {
            return 0;
        }
    }
    m_context->callbacks = std::move(refs);
    // The new id is what makes jobs still queued for the previous holder fail the match in callJs.
    m_context->holderId = ++m_context->lastId;
    return m_context->holderId;
}

uint64_t PlayerEventChannel::installErrorCallback(Napi::Function fn) {
    {
        std::lock_guard<std::shared_mutex> lock(m_state->mutex);
        if (m_state->finalized) {
            return 0;
        }
    }
    // The event callbacks and their id are untouched, so playback events already queued are still
    // delivered.
    m_context->errorCallback = Napi::Persistent(fn);
    m_context->errorId = ++m_context->lastId;
    return m_context->errorId;
}

void PlayerEventChannel::close() {
    std::lock_guard<std::shared_mutex> lock(m_state->mutex);
    if (m_state->finalized) {
        return;
    }
    m_context->closed = true;
    // The callbacks go now; jobs still queued find the context closed.
    m_context->callbacks = std::vector<Napi::FunctionReference>(kPlayerCallbackCount);
    m_context->errorCallback.Reset();
    // A repeated close() finds the flag set and does not release again.
    if (!m_state->closed) {
        m_state->closed = true;
        m_state->tsfn.Release();
    }
}

bool PlayerEventChannel::post(Job *job) {
    // The job is freed here unless the queue accepts it, so callers need no cleanup when the
    // answer is false.
    std::unique_ptr<Job> owned(job);
    // Shared, so several threads can post at once, yet the function cannot be released between the
    // check and the call.
    std::shared_lock<std::shared_mutex> lock(m_state->mutex);
    if (m_state->closed) {
        return false;
    }
    if (m_state->tsfn.NonBlockingCall(job) != napi_ok) {
        return false;
    }
    // The job now belongs to callJs, which may already have run and deleted it, so it must not be
    // touched after this.
    owned.release();
    return true;
}

bool PlayerEventChannel::postEvent(uint64_t id, int slot, Call call) {
    return post(new Job{id, slot, std::move(call), {}});
}

bool PlayerEventChannel::postTask(std::function<void()> task) {
    return post(new Job{0, 0, {}, std::move(task)});
}

// ---------------------------------------------------------------------------

void PlayerCallbackHolder::deliver(int slot, PlayerEventChannel::Call call) {
    // The flags were copied when the holder was built and do not change, so library threads read
    // them without a lock. An absent callback costs no trip through the queue.
    if (!m_present[size_t(slot)]) {
        return;
    }
    if (!m_channel->postEvent(m_id, slot, std::move(call))) {
        std::string line = std::string("Failed to execute ") + kPlayerCallbackNames[slot] + " callback\n";
        fputs(line.c_str(), stderr);
    }
}

namespace {
// One whole line, written at once and flushed: JavaScript and library threads
// write standard output too.
void writeLine(const std::string &line) {
    std::string out = line + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}
Napi::Number number(Napi::Env env, double v) {
    return Napi::Number::New(env, v);
}
} // namespace

void PlayerCallbackHolder::onPlayPositionUpdated(int32_t position) {
    deliver(kOnPlayPositionUpdated,
            [position](Napi::Env env, Napi::Function fn) { fn.Call({number(env, position)}); });
}

void PlayerCallbackHolder::onPlayBufferPositionUpdated(int32_t position) {
    deliver(kOnPlayBufferPositionUpdated,
            [position](Napi::Env env, Napi::Function fn) { fn.Call({number(env, position)}); });
}

void PlayerCallbackHolder::onPlayStateChanged(int32_t fromState, int32_t toState) {
    // Built once and captured, so the line written when the event is raised and the one written
    // when JavaScript gets it carry the same text, such as "fromState: 2 toState: 3".
    std::string states = "fromState: " + std::to_string(fromState) + " toState: " + std::to_string(toState);
    writeLine("onPlayStateChanged " + states);
    deliver(kOnPlayStateChanged, [fromState, toState, states](Napi::Env env, Napi::Function fn) {
        writeLine("onPlayStateChanged NonBlockingCall " + states);
        fn.Call({number(env, fromState), number(env, toState)});
    });
}

void PlayerCallbackHolder::onVideoSizeChanged(int32_t a, int32_t b, int32_t c) {
    deliver(kOnVideoSizeChanged, [a, b, c](Napi::Env env, Napi::Function fn) {
        fn.Call({number(env, a), number(env, b), number(env, c)});
    });
}

namespace {
PlayerEventChannel::Call noArguments() {
    return [](Napi::Env, Napi::Function fn) { fn.Call({}); };
}
PlayerEventChannel::Call oneBoolean(bool v) {
    return [v](Napi::Env env, Napi::Function fn) { fn.Call({Napi::Boolean::New(env, v)}); };
}
PlayerEventChannel::Call oneNumber(double v) {
    return [v](Napi::Env env, Napi::Function fn) { fn.Call({number(env, v)}); };
}
} // namespace

void PlayerCallbackHolder::onAutoPlayStart() {
    deliver(kOnAutoPlayStart, noArguments());
}

void PlayerCallbackHolder::onPlayCompleted() {
    deliver(kOnPlayCompleted, noArguments());
}

void PlayerCallbackHolder::onPlayFirstFrame() {
    deliver(kOnPlayFirstFrame, noArguments());
}

void PlayerCallbackHolder::onMediaInfoInitialized(const MediaInfo &info) {
    // info is captured by value, since the job runs after the library's call has returned. The
    // conversion needs env and so waits for the JavaScript thread.
    deliver(kOnMediaInfoInitialized, [info](Napi::Env env, Napi::Function fn) {
        Napi::HandleScope scope(env);
        Napi::Object object = mediaInfoToJs(env, info);
        if (env.IsExceptionPending()) {
            return;
        }
        fn.Call({object});
    });
}

void PlayerCallbackHolder::onLoadingBegin() {
    deliver(kOnLoadingBegin, noArguments());
}

void PlayerCallbackHolder::onLoadingProgress(int64_t a, double b) {
    deliver(kOnLoadingProgress, [a, b](Napi::Env env, Napi::Function fn) {
        // A BigInt keeps the 64-bit value exact; as a JavaScript number 9007199254740993 would
        // become 9007199254740992.
        fn.Call({Napi::BigInt::New(env, a), number(env, b)});
    });
}

void PlayerCallbackHolder::onLoadingEnd() {
    deliver(kOnLoadingEnd, noArguments());
}

void PlayerCallbackHolder::onPlayDownloadSpeed(float speed) {
    deliver(kOnPlayDownloadSpeed, oneNumber(double(speed)));
}

void PlayerCallbackHolder::onPlaySeekStart(bool accurate) {
    deliver(kOnPlaySeekStart, oneBoolean(accurate));
}

void PlayerCallbackHolder::onPlaySeekCompleted(bool accurate) {
    deliver(kOnPlaySeekCompleted, oneBoolean(accurate));
}

void PlayerCallbackHolder::onRenderModeChanged(int32_t mode) {
    deliver(kOnRenderModeChanged, oneNumber(mode));
}

void PlayerCallbackHolder::onStreamSwitchCompleted(std::shared_ptr<TrackInfo> info) {
    deliver(kOnStreamSwitchCompleted,
            [info](Napi::Env env, Napi::Function fn) { fn.Call({trackInfoToJs(env, *info)}); });
}

void PlayerCallbackHolder::onStreamOperated(std::shared_ptr<StreamOperation> operation) {
    // The shared pointer keeps the operation alive until the job has run. The operation and its
    // info must not be null, as both are dereferenced there.
    deliver(kOnStreamOperated, [operation](Napi::Env env, Napi::Function fn) {
        Napi::Object object = Napi::Object::New(env);
        object.Set("type", number(env, operation->kind));
        object.Set("info", trackInfoToJs(env, *operation->info));
        fn.Call({object});
    });
}

void PlayerCallbackHolder::onStreamPrepared() {
    deliver(kOnStreamPrepared, noArguments());
}

void PlayerCallbackHolder::onAudioPassthroughSetup(bool enabled) {
    deliver(kOnAudioPassthroughSetup, oneBoolean(enabled));
}

void PlayerCallbackHolder::onNetWorkStateChange(int32_t state) {
    deliver(kOnNetWorkStateChange, oneNumber(state));
}

void PlayerCallbackHolder::onSubtitleHierarchy() {
    deliver(kOnSubtitleHierarchy, noArguments());
}
