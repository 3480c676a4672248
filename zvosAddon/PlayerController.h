#pragma once

// The native controller behind one ZVNPlayerAPI: one player of the library,
// its pending one-shot requests, its event listener and error handler. Node-free.
//
// Threading: every operation runs on the JavaScript thread. The listener
// entries run on the library's threads and touch only the request tables
// (under their mutexes), the listener and error handler (copied), and the
// stored player state.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PlayerEventListener.h"
#include "PlayerRecords.h"
#include "vidora.h"
#include "winui.h"

enum ZVNPlayerErrorType : int32_t {
    UNKNOWN = 0,
    NETWORK = 1,
    SOURCE = 2,
    CODEC = 3,
    RENDER = 4,
    OPERATION = 5,
    INTERNAL = 6,
};

using StreamInfoCompletion = std::function<void(std::shared_ptr<TrackInfo>, const PlayerErrorInfo &)>;
using StreamIndexCompletion = std::function<void(int32_t, const PlayerErrorInfo &)>;
using StreamMetaCompletion = std::function<void(std::shared_ptr<StreamMeta>, const PlayerErrorInfo &)>;
using PlayerErrorHandler = std::function<void(const PlayerErrorInfo &)>;
// Runs a job on the JavaScript thread; given by the JavaScript side.
using MainThreadPoster = std::function<void(std::function<void()>)>;

// A window rectangle relative to its parent's client area.
struct VideoRect {
    int32_t x, y, w, h;
};

class PlayerController : public std::enable_shared_from_this<PlayerController> {
public:
    PlayerController() = default;
    virtual ~PlayerController();
    PlayerController(const PlayerController &) = delete;
    PlayerController &operator=(const PlayerController &) = delete;

    virtual void release();
    virtual void prepare();
    virtual void prepareWithSeekValue(int64_t seekValue, int32_t seekType);
    virtual void play();
    virtual void pause();
    virtual void stop();
    virtual void restart();
    virtual void seekToPosition2(int32_t positionMs, int32_t seekMode);
    virtual void seekToPosition(int32_t positionMs);
    virtual int32_t getCurrentStreamIndex(int32_t type);
    virtual void switchSubtitleIndex(int32_t index);
    virtual void switchStreamAndStoreIndex(int32_t index, int32_t type, const std::string &text);
    virtual void switchStreamWithIndex(int32_t index);
    virtual void setScaleMode(int32_t mode);
    virtual int32_t getScaleMode();
    virtual void setSubtitleFollowMode(int32_t mode, bool force);
    virtual void setSubtitleWindowsMargin(int32_t left, int32_t top, int32_t right, int32_t bottom);
    virtual void setOpenHDR(bool enabled);
    virtual bool getOpenHDR();
    virtual bool getIsSupportHDR();
    virtual int32_t getVideoDynamicRange();
    virtual void detachView();
    virtual void attachView(void *host);
    virtual void attachExtraSubview(void *window, int32_t index);
    virtual void detachExtraSubview(int32_t index);
    virtual void syncUpdateViewPos2(int32_t event);
    virtual void syncUpdateViewPos(int32_t x, int32_t y, int32_t width, int32_t height);
    virtual void notifyWindowClosed();
    virtual void changeScreen(int32_t x, int32_t y, int32_t width, int32_t height);
    virtual void addExternalSubtitle(const std::string &url, bool flag);
    virtual void addExternalSubtitle(const std::string &url);
    virtual void removeExternalSubtitle(int32_t index);
    virtual void setSubtitleStyleSetting(const zvn_subtitle_style &style);
    virtual zvn_subtitle_style getCurrentSubtitleStyleSetting();
    virtual void setDefaultSubtitleStyleSetting(const zvn_subtitle_style &style);
    virtual zvn_subtitle_style getDefaultSubtitleStyleSetting();
    virtual void setRenderColorMode(int32_t mode);
    virtual int32_t getRenderColorMode();
    virtual void hideSubtitle();
    virtual void showSubtitle();
    virtual bool getSubtitleEnabled();
    virtual void setDNSResolve(const std::string &first, const std::string &second);
    virtual void setIPResolveType(int32_t type);
    virtual void setAccurateSeekMaxInterval(int32_t maxIntervalMs);
    virtual void setHardwareDecoderEnabled(bool enabled);
    virtual void setHardwareDecoderPreference(int32_t value);
    virtual void setVolume(float volume);
    virtual void setPlaybackSpeed(float speed);
    virtual void setLooping(bool enabled);
    virtual void setMuted(bool muted);
    virtual void setAutoPlay(bool enabled);
    virtual void setDataSource(const std::string &url);
    virtual void setRecordPreRollEnabled(bool enabled, int32_t seconds);
    virtual void startRecord(const RecordConfig &record);
    virtual void stopRecord();
    virtual int32_t getRecordState();
    virtual void setDiskCacheConfig(const ZVNDiskCacheConfig &config);
    virtual std::shared_ptr<VideoParams> getCurrentVideoParams();
    virtual void applyPlayerConfig(const ZVNPlayerConfig &config);
    virtual int64_t getCurrentTotalDuration();
    virtual int64_t getCurrentPosition();
    virtual float getCurrentPlaybackSpeed();
    virtual int32_t getCurrentState();
    virtual float getCurrentVolume();
    virtual void fetchCurrentStreamInfo(int32_t type, StreamInfoCompletion completion);
    virtual void fetchCurrentStreamIndex(int32_t type, StreamIndexCompletion completion);
    virtual void fetchCurrentStreamMeta(int32_t type, StreamMetaCompletion completion);
    virtual void addExternalSubtitle(const std::string &url, bool flag, StreamInfoCompletion completion);
    virtual void switchStreamWithIndex(int32_t index, StreamInfoCompletion completion);
    virtual void setPlaybackEventCallback(std::shared_ptr<PlayerEventListener> listener);
    virtual void setPlaybackErrorCallback(PlayerErrorHandler handler);
    virtual void setAdjustVideoColor(int32_t brightness, int32_t contrast, int32_t saturation);
    virtual zvn_video_color_adjustment_params getAdjustVideoColor();
    virtual void setAudioStereo(bool enabled);
    virtual void setAudioPassthrough(bool enabled);
    virtual bool isAudioPassthroughTrack();

    // Lays the windows out again (reason 0 does nothing).
    void updateLayout(int32_t mode, int32_t reason);

    // The windows, for tests and the JavaScript side.
    winui::HWND hostWindow() const { return m_hostWindow; }
    winui::HWND videoWindow() const { return m_videoWindow; }
    winui::HWND subtitleWindow() const { return m_subtitleWindow; }
    // Runs work on the windows' thread: at once when called there, else at
    // the next window operation (or when the poster runs it).
    void runOnViewThread(std::function<void()> job);
    void runPendingViewJobs();

    zvn_player_handle handle() const { return m_handle; }
    zvn_player_handle registryKey() const { return m_registryKey; }
    // True once release() has run: the player is gone or going.
    bool released() const { return m_released.load(); }
    int32_t playerState() const { return m_playerState.load(); }
    std::shared_ptr<PlayerEventListener> listener() const;
    PlayerErrorHandler errorHandler() const;

    // Where controller work asked for by a library thread (relayout) goes;
    // without one it is dropped.
    void setMainThreadPoster(MainThreadPoster poster);
    bool clipForFollowMode9() const { return m_clipForFollowMode9.load(); }

    // Listener entries (library threads).
    void onNativeStateChanged(int32_t fromState, int32_t toState);
    void onNativeError(const zvn_error_info *error);
    void onNativeVideoSize(int32_t a, int32_t b, int32_t c);
    void onNativeStreamOperated(const zvn_stream_operation *operation, const zvn_error_info *error,
                                int32_t requestId);
    void onNativeViewDetached(int32_t requestId);
    void onNativeSubtitleCodec(int32_t code);
    void onNativeStreamIndex(int32_t index, const zvn_error_info *error, int32_t requestId);
    void onNativeStreamInfo(const zvn_track_info *track, const zvn_error_info *error, int32_t requestId);
    void onNativeStreamMeta(const zvn_stream_meta *meta, const zvn_error_info *error, int32_t requestId);

    // Pending requests, for tests and teardown.
    size_t pendingRequests() const;

private:
    friend std::shared_ptr<PlayerController> createPlayer(int32_t, const std::optional<PlayerLogOptions> &);
    friend void teardownPlayerViews(void *controller);
    friend winui::LRESULT videoWindowProc(winui::HWND, uint32_t, winui::WPARAM, winui::LPARAM);
    friend winui::LRESULT subtitleWindowProc(winui::HWND, uint32_t, winui::WPARAM, winui::LPARAM);

    void scheduleSubtitleMove(int32_t x, int32_t y);
    void applyPendingSubtitleMove();
    void placeSubtitleClipped(winui::POINT origin, int32_t W, int32_t H, const VideoRect &video,
                              bool deferred, int32_t &areaW, int32_t &areaH);
    void placeSubtitleDpiScaled(winui::POINT origin, int32_t W, int32_t H, bool deferred, int32_t &areaW,
                                int32_t &areaH);
    void stopSubtitleMoves();
    void retireSubtitleWindow();
    void makeOrdinarySubtitleWindow();
    void followVideoWindow();
    bool onViewThread() const;
    // Destroys both windows (on the windows' thread).
    void destroyViews();

    uint32_t nextRequestId() { return ++m_requestCounter; }
    void postToMainThread(void (PlayerController::*op)());
    void relayoutForVideoSize();
    void relayoutForSubtitleCodec();

    // A stream-information completion; `operation` marks one of an add or a
    // switch, which the stream-operated entry answers (a fetch waits for the
    // stream-information answer).
    struct PendingStreamInfo {
        StreamInfoCompletion completion;
        bool operation = false;
    };

    std::atomic<uint32_t> m_requestCounter{0};
    mutable std::mutex m_streamInfoMutex;
    std::unordered_map<uint32_t, PendingStreamInfo> m_streamInfoRequests;
    mutable std::mutex m_streamIndexMutex;
    std::unordered_map<uint32_t, StreamIndexCompletion> m_streamIndexRequests;
    mutable std::mutex m_streamMetaMutex;
    std::unordered_map<uint32_t, StreamMetaCompletion> m_streamMetaRequests;
    mutable std::mutex m_viewDetachMutex;
    std::unordered_map<uint32_t, std::function<void()>> m_viewDetachRequests;
    mutable std::shared_mutex m_listenerMutex; // read by every event
    std::shared_ptr<PlayerEventListener> m_listener;
    mutable std::mutex m_errorHandlerMutex;
    PlayerErrorHandler m_errorHandler;
    mutable std::mutex m_posterMutex;
    MainThreadPoster m_mainThreadPoster;

    zvn_player_handle m_handle = nullptr;
    // The registry's key: the library may null m_handle while releasing.
    zvn_player_handle m_registryKey = nullptr;
    std::atomic<bool> m_released{false};

    int32_t m_scaleMode = 0;
    int32_t m_lastReportedWidth = 0, m_lastReportedHeight = 0;
    int32_t m_reportedSubtitleWidth = 0, m_reportedSubtitleHeight = 0;
    winui::HWND m_hostWindow = nullptr;
    winui::HWND m_videoWindow = nullptr, m_subtitleWindow = nullptr, m_renderWidgetWindow = nullptr;
    bool m_chromiumHost = false;
    bool m_hostCacheValid = false;
    int32_t m_hostCacheWidth = 0, m_hostCacheHeight = 0;
    winui::POINT m_hostCacheOrigin{0, 0};
    int32_t m_pendingMoveX = 0, m_pendingMoveY = 0;
    std::atomic<bool> m_pendingMove{false};
    uint64_t m_lastSubtitleMove = 0;
    std::thread::id m_viewThread; // the thread that made the windows
    std::mutex m_viewJobsMutex;
    std::vector<std::function<void()>> m_viewJobs;
    int32_t m_appliedFollowMode = 9, m_requestedFollowMode = 9;
    std::atomic<bool> m_clipForFollowMode9{false};
    int32_t m_marginLeft = 0, m_marginTop = 0, m_marginRight = 0, m_marginBottom = 0;
    bool m_forceHierarchyNotice = true;
    std::atomic<int32_t> m_playerState{0};
};

// The process-wide registry: library handle -> controller, one player per
// process. Made on first use and never destroyed. Listener entries read it
// under a shared lock.
std::unordered_map<zvn_player_handle, std::shared_ptr<PlayerController>> &playerRegistry();
std::shared_mutex &playerRegistryMutex();
// The controller filed under a handle, or none.
std::shared_ptr<PlayerController> findPlayer(zvn_player_handle handle);

std::shared_ptr<PlayerController> createPlayer(int32_t playerType,
                                               const std::optional<PlayerLogOptions> &options);
// The release callback given to the library: ends the player's views and
// takes it out of the registry.
void teardownPlayerViews(void *controller);

int32_t errorCategoryOf(int32_t code);
std::string defaultLogDirectory();
bool ensureLogDirectory(const std::string &path);

// The window procedures and helpers of the video and subtitle windows.
winui::LRESULT videoWindowProc(winui::HWND, uint32_t, winui::WPARAM, winui::LPARAM);
winui::LRESULT subtitleWindowProc(winui::HWND, uint32_t, winui::WPARAM, winui::LPARAM);
bool isChromiumHost(winui::HWND host);
winui::HWND findRenderWidgetWindow(winui::HWND root);
void enableBlurBehind(winui::HWND window);
void applyCompositionAttribute(winui::HWND window);
void registerWindowClasses();
// The video rectangle (x, y, w, h) within a W x H client area, by scale mode;
// false when the video size gives no usable aspect ratio.
bool layoutVideoRect(int32_t mode, int32_t W, int32_t H, int32_t vw, int32_t vh, int32_t rotation,
                     VideoRect &out);

// The listener table given to every player.
const zvn_player_listener &playerListenerTable();
