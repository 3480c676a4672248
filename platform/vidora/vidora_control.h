/*
 * Test control of the vidora stand-in. It records and steers the library's own
 * side (calls made, how release calls back, creation and decoder faults); it
 * never decides what media say: durations, tracks, positions and errors come
 * from the files and the clock.
 */
#ifndef VIDORA_CONTROL_H
#define VIDORA_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#include "vidora.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every zvn_player_* call made while the log is on is recorded as one JSON
 * array per line: the function name, then the arguments after the handle. */
VIDORA_API void vidora_control_set_call_log(int enabled);
VIDORA_API void vidora_control_clear_call_log(void);
/* Copies the log into buffer (NUL-terminated, cut to capacity); returns the
 * full length. */
VIDORA_API size_t vidora_control_get_call_log(char *buffer, size_t capacity);

enum {
    VIDORA_RELEASE_ON_LIBRARY_THREAD = 0, /* the player's task thread, joined before release returns */
    VIDORA_RELEASE_INSIDE_CALL = 1,       /* on the caller's thread, inside zvn_player_release */
    VIDORA_RELEASE_LATER = 2,             /* on a process-wide thread, after release has returned */
};
VIDORA_API void vidora_control_set_release_mode(int mode);

/* The next `count` creations leave the handle null. */
VIDORA_API void vidora_control_fail_next_create(int count);

/* Fault injection by name: "video-decoder" makes opening the video decoder
 * fail; "" clears every fault. Returns 0, or -1 for an unknown name. */
VIDORA_API int vidora_control_inject_fault(const char *name);

/* Players alive (created and not yet released). */
VIDORA_API int vidora_control_live_players(void);
/* Release callbacks run so far. */
VIDORA_API int vidora_control_release_callbacks(void);

/* A null handle below means the player created last and not yet released. */
/* Injected event threads: `threads` threads each raise the position event
 * (entry 12) `count` times, thread t with first + t * count + i (cut to 32
 * bits), one every interval_us microseconds (0: at once). Release stops and
 * joins them; join_emitters waits for them to finish. */
VIDORA_API int vidora_control_start_emitters(zvn_player_handle h, int threads, int count, int64_t first,
                                             int interval_us);
VIDORA_API void vidora_control_join_emitters(zvn_player_handle h);
/* Raises entry 33 with the given subtitle codec code from the calling thread. */
VIDORA_API void vidora_control_raise_subtitle_codec(zvn_player_handle h, int32_t code);

/* The calling thread's id (the kernel's), and how many distinct library
 * threads have raised events so far. */
VIDORA_API int64_t vidora_control_thread_id(void);
VIDORA_API int vidora_control_event_threads(void);

/* Does nothing: the cost of one call into the library, for benchmarks. */
VIDORA_API int32_t vidora_control_noop(zvn_player_handle h);

#ifdef __cplusplus
}
#endif

#endif /* VIDORA_CONTROL_H */
