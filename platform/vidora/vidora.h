/*
 * vidora: the media-player library that the player add-on drives.
 *
 * Threading: every call may be made from any one thread (the add-on makes them
 * on the JavaScript thread); the library runs its own threads (a task thread
 * that probes media and answers requests, a playback thread that demuxes,
 * decodes and presents) and calls the listener table from them.
 *
 * Texts are NUL-terminated UTF-8 that the caller frees after the call; records
 * travel by value. A null handle is accepted everywhere and does nothing (the
 * getters answer zero values).
 */
#ifndef VIDORA_H
#define VIDORA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VIDORA_API __attribute__((visibility("default")))
#else
#define VIDORA_API
#endif

typedef struct zvn_player *zvn_player_handle;

/* Player kinds: only the default player exists; other values are accepted. */
typedef int32_t zvn_player_type;
enum { ZVN_PLAYER_TYPE_DEFAULT = 0 };

typedef int32_t zvn_player_state;
enum {
    ZVN_STATE_IDLE = 0,
    ZVN_STATE_INITIALIZED = 1, /* a data source is set */
    ZVN_STATE_PREPARED = 2,
    ZVN_STATE_PLAYING = 3,
    ZVN_STATE_PAUSED = 4,
    ZVN_STATE_STOPPED = 5,
    ZVN_STATE_COMPLETED = 6,
    ZVN_STATE_ERROR = 7,
};

typedef int32_t zvn_stream_type;
enum { ZVN_STREAM_VIDEO = 0, ZVN_STREAM_AUDIO = 1, ZVN_STREAM_SUBTITLE = 2 };

/* Where prepare starts: seekValue in milliseconds, landing on the keyframe at
 * or before it, or exactly on it. */
typedef int32_t zvn_seek_type;
enum { ZVN_SEEK_KEYFRAME = 0, ZVN_SEEK_ACCURATE = 1 };

typedef int32_t zvn_decoder_type;
enum { ZVN_DECODER_HARDWARE = 0, ZVN_DECODER_SOFTWARE = 1 };

typedef int32_t zvn_render_color_mode;
typedef int32_t zvn_render_mode;
enum { ZVN_RENDER_SDR = 0, ZVN_RENDER_HDR10 = 1, ZVN_RENDER_HLG = 2 };

typedef int32_t zvn_subtitle_follow;

/*
 * Error codes: 0 none, 1 and -1 internal; from 0x10000000 up the byte in bits
 * 16 to 23 is the category. Category 2 with a low half below 260 is a source
 * that cannot be opened; from 260 up it is the network (an HTTP status is the
 * low half itself).
 */
enum {
    ZVN_ERROR_BASE = 0x10000000,
    ZVN_ERROR_SOURCE_NOT_FOUND = 0x10020001,
    ZVN_ERROR_SOURCE_OPEN = 0x10020002,
    ZVN_ERROR_SOURCE_NO_DATA_SOURCE = 0x10020003,
    ZVN_ERROR_NETWORK_HTTP = 0x10020000, /* + the HTTP status, 400 to 599 */
    ZVN_ERROR_NETWORK_REFUSED = 0x10020400,
    ZVN_ERROR_NETWORK_TIMEOUT = 0x10020401,
    ZVN_ERROR_NETWORK_OTHER = 0x10020402,
    ZVN_ERROR_DEMUX_INVALID = 0x10030001, /* not a container we read */
    ZVN_ERROR_DEMUX_NO_STREAMS = 0x10030002,
    ZVN_ERROR_DEMUX_READ = 0x10030003,
    ZVN_ERROR_CODEC_UNSUPPORTED = 0x10040001,
    ZVN_ERROR_CODEC_DECODE = 0x10040002,
    ZVN_ERROR_RENDER = 0x10050001,
    ZVN_ERROR_OPERATION_STATE = 0x10060001, /* a call out of state */
    ZVN_ERROR_OPERATION_ARGUMENT = 0x10070001,
    ZVN_ERROR_INTERNAL = 0x10080001,
};

typedef struct zvn_log_config {
    const char *log_dir;
    const char *log_file_basename;
    int32_t max_size;  /* megabytes */
    int32_t log_level; /* 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 off */
} zvn_log_config;

typedef struct zvn_subtitle_style {
    double font_size;
    int32_t font_align;
    int32_t font_color;
    int32_t font_border_size;
    int32_t font_border_color;
    int32_t font_opacity;
    int32_t font_border_opacity;
    int32_t font_back_ground_color;
    int32_t font_back_ground_opacity;
    int32_t font_shadow_color;
    int32_t font_shadow_size;
    int32_t font_shadow_opacity;
    double font_margin_vertical;
    int32_t blur;
    int32_t line_spacing;
    double offset_ms;
} zvn_subtitle_style;

typedef struct zvn_disk_cache_config {
    uint8_t enable;
    const char *directory; /* null: no directory */
    int64_t max_size_bytes;
} zvn_disk_cache_config;

typedef struct zvn_video_color_adjustment_params {
    int32_t brightness;
    int32_t contrast;
    int32_t saturation;
} zvn_video_color_adjustment_params;

typedef struct zvn_video_params {
    int32_t width;
    int32_t height;
    int32_t rotation;
} zvn_video_params;

typedef struct zvn_record_config {
    const char *path;
    int64_t start_ms;
    int64_t duration_ms;
    int64_t max_bytes;
} zvn_record_config;

/* Records handed to listener entries, valid during the call only. */
typedef struct zvn_track_info {
    int32_t reserved;
    int32_t stream_index;
    bool selected;
    bool is_default;
    int32_t track_type; /* zvn_stream_type */
    bool attached_picture;
    const char *description;
    int64_t bitrate;
    const char *codec_name;
    const char *language;
    const char *title;
    int32_t bandwidth;
    int32_t width;
    int32_t height;
    int32_t hdr_type;
    int32_t channels;
    int32_t sample_rate;
    int32_t sample_format;
    bool external_subtitle;
    const char *external_subtitle_url;
} zvn_track_info;

typedef struct zvn_media_info {
    int64_t total_bitrate;
    const zvn_track_info *tracks;
    int32_t track_count;
} zvn_media_info;

typedef struct zvn_stream_meta {
    int64_t duration;
    int32_t type;
    int32_t codec_tag;
    int32_t index;
    const char *title;
    const char *language;
    int64_t seeked_time;
    int32_t disposition;
    int64_t bitrate;
    int32_t channels;
    int64_t channel_layout;
    int32_t sample_rate;
    int32_t frame_size;
    int32_t profile;
    int32_t bits_per_coded_sample;
    int32_t width;
    int32_t height;
    int32_t rotate;
    int32_t display_width;
    int32_t display_height;
    double avg_fps;
    int64_t reserved;
    int64_t bandwidth;
    const char *description;
} zvn_stream_meta;

typedef struct zvn_error_info {
    int32_t code;
    const char *text;
    uint8_t flag; /* 1: playback cannot go on */
} zvn_error_info;

typedef struct zvn_stream_operation {
    int32_t kind; /* 0 to 3 */
    zvn_track_info track;
} zvn_stream_operation;

/* The listener table: entries get their payload first and the handle last; a
 * null entry is never called. Entries run on the library's threads: the task
 * thread (prepare, answers, states of calls) and the playback thread (play,
 * seeks, positions, completion). Orders kept:
 *   prepare:  loading begin (3), media info (8), loading end (4), stream
 *             prepared (7), the selected subtitle's codec (33: name and
 *             FFmpeg codec id), state -> prepared (14)
 *   play:     state -> playing (14), first frame (0) and video size (18) once
 *             a frame is presented, then every "timerInterval" ms position
 *             (12), buffer position (13) and download speed (6, bytes/s)
 *   seek:     seek start (10), seek completed (11)
 *   switch:   stream operated (22), stream switched (21), and for a
 *             subtitle its codec (33)
 *   end:      completed (9), state -> completed (14)
 *   failure:  error (16), state -> error (14)
 * fetch_current_stream_info is answered by 26; fetch_current_stream_index by
 * 25 and then 27 with the same request id. */
typedef void (*zvn_event_fn)(zvn_player_handle);
typedef struct zvn_player_listener {
    zvn_event_fn on_first_frame;                                      /* 0 */
    zvn_event_fn on_auto_play_start;                                  /* 1 */
    void (*on_audio_passthrough_setup)(bool, zvn_player_handle);      /* 2 */
    zvn_event_fn on_loading_begin;                                    /* 3 */
    zvn_event_fn on_loading_end;                                      /* 4 */
    void (*on_loading_progress)(int64_t, double, zvn_player_handle);  /* 5 */
    void (*on_download_speed)(float, zvn_player_handle);              /* 6 */
    zvn_event_fn on_stream_prepared;                                  /* 7 */
    void (*on_media_info)(const zvn_media_info *, zvn_player_handle); /* 8 */
    zvn_event_fn on_completed;                                        /* 9 */
    void (*on_seek_start)(bool, zvn_player_handle);                   /* 10 */
    void (*on_seek_completed)(bool, zvn_player_handle);               /* 11 */
    void (*on_position)(int32_t, zvn_player_handle);                  /* 12 */
    void (*on_buffer_position)(int32_t, zvn_player_handle);           /* 13 */
    void (*on_state_changed)(int32_t, int32_t, zvn_player_handle);    /* 14 */
    zvn_event_fn reserved15;
    void (*on_error)(const zvn_error_info *, zvn_player_handle); /* 16 */
    zvn_event_fn reserved17;
    void (*on_video_size)(int32_t, int32_t, int32_t, zvn_player_handle); /* 18 */
    zvn_event_fn reserved19;
    zvn_event_fn reserved20;
    void (*on_stream_switched)(const zvn_track_info *, zvn_player_handle); /* 21 */
    void (*on_stream_operated)(const zvn_stream_operation *, const zvn_error_info *, int32_t,
                               zvn_player_handle);                                        /* 22 */
    void (*on_view_detached)(int32_t, zvn_player_handle);                                 /* 23 */
    void (*on_subview_detached)(int32_t, zvn_player_handle);                              /* 24 */
    void (*on_stream_index)(int32_t, const zvn_error_info *, int32_t, zvn_player_handle); /* 25 */
    void (*on_stream_info)(const zvn_track_info *, const zvn_error_info *, int32_t,
                           zvn_player_handle); /* 26 */
    void (*on_stream_meta)(const zvn_stream_meta *, const zvn_error_info *, int32_t,
                           zvn_player_handle); /* 27 */
    zvn_event_fn reserved28;
    zvn_event_fn reserved29;
    zvn_event_fn on_event30;                                             /* 30 */
    void (*on_event31)(int32_t, int64_t, bool, zvn_player_handle);       /* 31 */
    void (*on_network_state)(int32_t, zvn_player_handle);                /* 32 */
    void (*on_subtitle_codec)(const char *, int32_t, zvn_player_handle); /* 33 */
    void (*on_render_mode)(int32_t, zvn_player_handle);                  /* 34 */
    zvn_event_fn reserved35;
} zvn_player_listener;

typedef void (*zvn_release_callback)(void *context);

/* Creation and release. create leaves *out null on failure. release ends the
 * player's threads, nulls *handle and calls callback(context) once, on a
 * library thread (or inside the call). */
VIDORA_API void zvn_player_create(zvn_player_handle *out, zvn_player_type type, zvn_log_config log);
VIDORA_API void zvn_player_release(zvn_player_handle *handle, zvn_release_callback callback, void *context);
VIDORA_API const char *zvn_player_get_version(void);
VIDORA_API void zvn_player_set_player_event_listener(zvn_player_handle h, zvn_player_listener listener);
VIDORA_API void zvn_player_log(zvn_player_handle h, const char *text);

/* Playback control. */
VIDORA_API void zvn_player_set_data_source(zvn_player_handle h, const char *url);
VIDORA_API void zvn_player_prepare(zvn_player_handle h, int64_t seek_value, zvn_seek_type seek_type);
VIDORA_API void zvn_player_play(zvn_player_handle h);
VIDORA_API void zvn_player_pause(zvn_player_handle h);
VIDORA_API void zvn_player_stop(zvn_player_handle h);
VIDORA_API void zvn_player_restart(zvn_player_handle h);
VIDORA_API void zvn_player_seek_to(zvn_player_handle h, int64_t position_ms, bool accurate);
VIDORA_API void zvn_player_set_accurate_seek_max_interval(zvn_player_handle h, int64_t interval_ms);
VIDORA_API void zvn_player_set_volume(zvn_player_handle h, float volume); /* 0 to 100 */
VIDORA_API void zvn_player_set_playback_speed(zvn_player_handle h, float speed);
VIDORA_API void zvn_player_set_looping(zvn_player_handle h, bool enabled);
VIDORA_API void zvn_player_set_mute(zvn_player_handle h, bool muted);
VIDORA_API void zvn_player_set_auto_play(zvn_player_handle h, bool enabled);
VIDORA_API int64_t zvn_player_get_current_total_duration(zvn_player_handle h);
VIDORA_API int64_t zvn_player_get_current_position(zvn_player_handle h);
VIDORA_API float zvn_player_get_current_playback_speed(zvn_player_handle h);
VIDORA_API int32_t zvn_player_get_current_state(zvn_player_handle h);
VIDORA_API float zvn_player_get_current_volume(zvn_player_handle h);
VIDORA_API zvn_video_params zvn_player_get_current_video_params(zvn_player_handle h);

/* Streams and tracks. Request ids of -1 want no answer. */
VIDORA_API int32_t zvn_player_get_current_stream_pid(zvn_player_handle h, zvn_stream_type type);
VIDORA_API void zvn_player_switch_stream_by_pid(zvn_player_handle h, int32_t index, int32_t request_id);
VIDORA_API void zvn_player_switch_subtitle_stream_by_pid(zvn_player_handle h, int32_t index,
                                                         int32_t request_id);
VIDORA_API void zvn_player_switch_stream_and_store_by_pid(zvn_player_handle h, int32_t index,
                                                          zvn_stream_type type, const char *text,
                                                          int32_t request_id);
VIDORA_API void zvn_player_fetch_current_stream_info(zvn_player_handle h, zvn_stream_type type,
                                                     int32_t request_id);
VIDORA_API void zvn_player_fetch_current_stream_index(zvn_player_handle h, zvn_stream_type type,
                                                      int32_t request_id);

/* Subtitles. */
VIDORA_API void zvn_player_add_ext_subtitle(zvn_player_handle h, const char *url, bool select,
                                            int32_t request_id);
VIDORA_API void zvn_player_remove_subtitle_by_pid(zvn_player_handle h, int32_t index, bool flag);
VIDORA_API void zvn_player_subtitle_style(zvn_player_handle h, zvn_subtitle_style style);
VIDORA_API zvn_subtitle_style zvn_player_get_subtitle_current_setting(zvn_player_handle h);
VIDORA_API void zvn_player_subtitle_default_style(zvn_player_handle h, zvn_subtitle_style style);
VIDORA_API zvn_subtitle_style zvn_player_get_subtitle_default_setting(zvn_player_handle h);
VIDORA_API void zvn_player_subtitle_visibility(zvn_player_handle h, bool visible);
VIDORA_API bool zvn_player_get_subtitle_enabled(zvn_player_handle h);
VIDORA_API void zvn_player_subtitle_switch_follow(zvn_player_handle h, zvn_subtitle_follow mode,
                                                  int32_t width, int32_t height);
VIDORA_API void zvn_player_subtitle_windows_process(zvn_player_handle h, const char *message);

/* Views. */
VIDORA_API void zvn_player_attach_view(zvn_player_handle h, void *window);
VIDORA_API void zvn_player_detach_view(zvn_player_handle h, int32_t request_id);
VIDORA_API void zvn_player_attach_subview(zvn_player_handle h, void *window);
VIDORA_API void zvn_player_detach_subview(zvn_player_handle h, int32_t request_id);
VIDORA_API void zvn_player_attach_addsubview(zvn_player_handle h, void *window, int32_t index);
VIDORA_API void zvn_player_detach_rmsubview(zvn_player_handle h, int32_t index);
VIDORA_API void zvn_player_set_window_size(zvn_player_handle h, int32_t width, int32_t height);
VIDORA_API void zvn_player_change_screen(zvn_player_handle h, int32_t x, int32_t y, int32_t width,
                                         int32_t height);

/* Colour and HDR. */
VIDORA_API void zvn_player_set_open_hdr(zvn_player_handle h, bool enabled);
VIDORA_API bool zvn_player_get_open_hdr(zvn_player_handle h);
VIDORA_API bool zvn_player_get_is_support_hdr(zvn_player_handle h);
VIDORA_API zvn_render_mode zvn_player_get_video_dynamic_range(zvn_player_handle h);
VIDORA_API void zvn_player_set_render_color_mode(zvn_player_handle h, zvn_render_color_mode mode);
VIDORA_API zvn_render_color_mode zvn_player_get_render_color_mode(zvn_player_handle h);
VIDORA_API void zvn_player_set_adjust_video_color(zvn_player_handle h,
                                                  zvn_video_color_adjustment_params params);
VIDORA_API zvn_video_color_adjustment_params zvn_player_get_adjust_video_color(zvn_player_handle h);
VIDORA_API void zvn_player_set_decoder_type(zvn_player_handle h, zvn_decoder_type type);

/* Audio. */
VIDORA_API void zvn_player_set_stereo(zvn_player_handle h, bool enabled);
VIDORA_API void zvn_player_set_audio_passthrough(zvn_player_handle h, bool enabled);
VIDORA_API bool zvn_player_is_audio_passthrough_track(zvn_player_handle h);

/* Network options: they apply to the next prepare. */
VIDORA_API void zvn_player_set_option(zvn_player_handle h, const char *key, const char *value);
VIDORA_API void zvn_player_set_dns_resolve(zvn_player_handle h, const char *host, const char *address);
VIDORA_API void zvn_player_set_refer(zvn_player_handle h, const char *referer);
VIDORA_API void zvn_player_set_user_agent(zvn_player_handle h, const char *user_agent);
VIDORA_API void zvn_player_set_timeout(zvn_player_handle h, int32_t timeout_ms);
VIDORA_API void zvn_player_set_max_probe_size(zvn_player_handle h, int32_t bytes);
VIDORA_API void zvn_player_remove_all_custom_http_header(zvn_player_handle h);
VIDORA_API void zvn_player_add_custom_http_header(zvn_player_handle h, const char *header);
VIDORA_API void zvn_player_set_reconnect(zvn_player_handle h, bool enabled);
VIDORA_API void zvn_player_set_http_range_optimize(zvn_player_handle h, bool enabled);
VIDORA_API void zvn_player_set_disk_cache_config(zvn_player_handle h, zvn_disk_cache_config config);

/* Recording. */
VIDORA_API void zvn_player_set_record_pre_roll_enabled(zvn_player_handle h, bool enabled, int32_t seconds);
VIDORA_API void zvn_player_start_record(zvn_player_handle h, zvn_record_config record);
VIDORA_API void zvn_player_stop_record(zvn_player_handle h);
VIDORA_API int32_t zvn_player_get_record_state(zvn_player_handle h);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(zvn_log_config) == 24);
static_assert(sizeof(zvn_subtitle_style) == 80 && offsetof(zvn_subtitle_style, font_margin_vertical) == 56 &&
              offsetof(zvn_subtitle_style, blur) == 64 && offsetof(zvn_subtitle_style, offset_ms) == 72);
static_assert(sizeof(zvn_disk_cache_config) == 24 && offsetof(zvn_disk_cache_config, max_size_bytes) == 16);
static_assert(sizeof(zvn_video_color_adjustment_params) == 12 && sizeof(zvn_video_params) == 12);
static_assert(sizeof(zvn_track_info) == 104 && offsetof(zvn_track_info, stream_index) == 4 &&
              offsetof(zvn_track_info, selected) == 8 && offsetof(zvn_track_info, is_default) == 9 &&
              offsetof(zvn_track_info, track_type) == 12 &&
              offsetof(zvn_track_info, attached_picture) == 16 &&
              offsetof(zvn_track_info, description) == 24 && offsetof(zvn_track_info, bitrate) == 32 &&
              offsetof(zvn_track_info, codec_name) == 40 && offsetof(zvn_track_info, language) == 48 &&
              offsetof(zvn_track_info, title) == 56 && offsetof(zvn_track_info, bandwidth) == 64 &&
              offsetof(zvn_track_info, width) == 68 && offsetof(zvn_track_info, height) == 72 &&
              offsetof(zvn_track_info, hdr_type) == 76 && offsetof(zvn_track_info, channels) == 80 &&
              offsetof(zvn_track_info, sample_rate) == 84 && offsetof(zvn_track_info, sample_format) == 88 &&
              offsetof(zvn_track_info, external_subtitle) == 92 &&
              offsetof(zvn_track_info, external_subtitle_url) == 96);
static_assert(sizeof(zvn_media_info) == 24 && offsetof(zvn_media_info, tracks) == 8 &&
              offsetof(zvn_media_info, track_count) == 16);
static_assert(sizeof(zvn_stream_meta) == 152 && offsetof(zvn_stream_meta, type) == 8 &&
              offsetof(zvn_stream_meta, codec_tag) == 12 && offsetof(zvn_stream_meta, index) == 16 &&
              offsetof(zvn_stream_meta, title) == 24 && offsetof(zvn_stream_meta, language) == 32 &&
              offsetof(zvn_stream_meta, seeked_time) == 40 && offsetof(zvn_stream_meta, disposition) == 48 &&
              offsetof(zvn_stream_meta, bitrate) == 56 && offsetof(zvn_stream_meta, channels) == 64 &&
              offsetof(zvn_stream_meta, channel_layout) == 72 &&
              offsetof(zvn_stream_meta, sample_rate) == 80 && offsetof(zvn_stream_meta, frame_size) == 84 &&
              offsetof(zvn_stream_meta, profile) == 88 &&
              offsetof(zvn_stream_meta, bits_per_coded_sample) == 92 &&
              offsetof(zvn_stream_meta, width) == 96 && offsetof(zvn_stream_meta, height) == 100 &&
              offsetof(zvn_stream_meta, rotate) == 104 && offsetof(zvn_stream_meta, display_width) == 108 &&
              offsetof(zvn_stream_meta, display_height) == 112 && offsetof(zvn_stream_meta, avg_fps) == 120 &&
              offsetof(zvn_stream_meta, bandwidth) == 136 && offsetof(zvn_stream_meta, description) == 144);
static_assert(sizeof(zvn_error_info) == 24 && offsetof(zvn_error_info, text) == 8 &&
              offsetof(zvn_error_info, flag) == 16);
static_assert(offsetof(zvn_stream_operation, track) == 8);
static_assert(sizeof(zvn_player_listener) == 36 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_state_changed) == 14 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_error) == 16 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_video_size) == 18 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_stream_switched) == 21 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_stream_index) == 25 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_event30) == 30 * sizeof(void *) &&
              offsetof(zvn_player_listener, on_render_mode) == 34 * sizeof(void *));
#endif

#endif /* VIDORA_H */
