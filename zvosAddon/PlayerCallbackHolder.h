#pragma once

// Delivery of one player's events to JavaScript.
//
// PlayerEventChannel is the one thread-safe function of a ZVNPlayerAPI object:
// every playback event, every error and every job for the JavaScript thread
// goes through it, so JavaScript sees them in the order the library raised
// them (separate functions per callback would let onPlayFirstFrame overtake
// onPlayStateChanged). The callbacks it calls live in its JavaScript-thread
// context, replaced there by setPlaybackEventCallback and
// setPlaybackErrorCallback; a job of a replaced holder or handler finds its
// callback gone and is dropped.
//
// PlayerCallbackHolder is the PlayerEventListener a controller calls on the
// library's threads. It holds no JavaScript value, so it may end on any thread.

#include <napi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "PlayerEventListener.h"

// The callback names of an AbstractCallback object, in the order they are read.
enum PlayerCallbackSlot : int {
    kOnPlayPositionUpdated,
    kOnPlayBufferPositionUpdated,
    kOnPlayStateChanged,
    kOnVideoSizeChanged,
    kOnAutoPlayStart,
    kOnPlayCompleted,
    kOnPlayFirstFrame,
    kOnMediaInfoInitialized,
    kOnLoadingBegin,
    kOnLoadingProgress,
    kOnLoadingEnd,
    kOnPlayDownloadSpeed,
    kOnSubtitleExternalAdded,
    kOnPlaySeekStart,
    kOnPlaySeekCompleted,
    kOnStreamSwitchCompleted,
    kOnStreamOperated,
    kOnStreamPrepared,
    kOnRenderModeChanged,
    kOnAudioPassthroughSetup,
    kOnNetWorkStateChange,
    kOnSubtitleHierarchy,
    kPlayerCallbackCount,
};
extern const char *const kPlayerCallbackNames[kPlayerCallbackCount];

class PlayerEventChannel {
public:
    // A job run on the JavaScript thread.
    using Call = std::function<void(Napi::Env, Napi::Function)>;

    // JavaScript thread. Throws into JavaScript and answers null on failure.
    static std::shared_ptr<PlayerEventChannel> create(Napi::Env env);
    ~PlayerEventChannel();
    PlayerEventChannel(const PlayerEventChannel &) = delete;
    PlayerEventChannel &operator=(const PlayerEventChannel &) = delete;

    // JavaScript thread. Installs the callbacks of a new holder under a new id
    // (the previous holder's callbacks are let go here); answers the id, or 0
    // with a JavaScript error pending (a property that is not a function, a
    // throwing getter): then nothing changed.
    uint64_t installCallbacks(Napi::Object callbacks, std::array<bool, kPlayerCallbackCount> &present);
    // JavaScript thread. Replaces the error callback; answers its id.
    uint64_t installErrorCallback(Napi::Function fn);
    // JavaScript thread. Nothing is delivered after this; the function is
    // released, so it no longer holds the process.
    void close();

    // Any thread. Queues a call of the callback `slot` of holder `id` (slot -1:
    // the error callback of id). False when it cannot be queued.
    bool postEvent(uint64_t id, int slot, Call call);
    // Any thread. Queues a job for the JavaScript thread.
    bool postTask(std::function<void()> task);

private:
    struct Context;
    struct Job;
    struct State;
    PlayerEventChannel() = default;
    bool post(Job *job);
    static void callJs(Napi::Env env, Napi::Function, Context *context, Job *job);

    std::shared_ptr<State> m_state;
    Context *m_context = nullptr; // JavaScript thread only, while the state is not finalized
};

class PlayerCallbackHolder final : public PlayerEventListener {
public:
    PlayerCallbackHolder(std::shared_ptr<PlayerEventChannel> channel, uint64_t id,
                         const std::array<bool, kPlayerCallbackCount> &present)
        : m_channel(std::move(channel)), m_id(id), m_present(present) {}

    void onPlayPositionUpdated(int32_t position) override;
    void onPlayBufferPositionUpdated(int32_t position) override;
    void onPlayStateChanged(int32_t fromState, int32_t toState) override;
    void onVideoSizeChanged(int32_t a, int32_t b, int32_t c) override;
    void onAutoPlayStart() override;
    void onPlayCompleted() override;
    void onPlayFirstFrame() override;
    void onMediaInfoInitialized(const MediaInfo &info) override;
    void onLoadingBegin() override;
    void onLoadingProgress(int64_t a, double b) override;
    void onLoadingEnd() override;
    void onPlayDownloadSpeed(float speed) override;
    void onPlaySeekStart(bool accurate) override;
    void onPlaySeekCompleted(bool accurate) override;
    void onRenderModeChanged(int32_t mode) override;
    void onStreamSwitchCompleted(std::shared_ptr<TrackInfo> info) override;
    void onStreamOperated(std::shared_ptr<StreamOperation> operation) override;
    void onStreamPrepared() override;
    void onLibraryEvent30() override {}
    void onLibraryEvent31(int32_t, int64_t, bool) override {}
    void onAudioPassthroughSetup(bool enabled) override;
    void onNetWorkStateChange(int32_t state) override;
    void onSubtitleHierarchy() override;

private:
    void deliver(int slot, PlayerEventChannel::Call call);

    std::shared_ptr<PlayerEventChannel> m_channel;
    uint64_t m_id;
    std::array<bool, kPlayerCallbackCount> m_present;
};
