// The system's own error space: negative error numbers with fixed English texts
// (-4088 would block, -4078 refused, -4077 reset, -4039 timed out, ...).
//
// One table maps Linux errno values into these numbers, another the errors of
// getaddrinfo. Nothing above this layer looks at raw errno.
//
// A non-blocking connect that has started (EINPROGRESS) is not an error: it is
// never folded into a negative number. get_uv_error returns it as the positive
// errno value and isInProgress recognises it; its text is the unknown-number
// text, as for every positive value.
//
// All functions are safe to call from any thread.
#pragma once

namespace toolkit {

// Last error of the calling thread (errno) as the system's number: 0 stays 0, a
// listed errno becomes its negative number, any other value (among them
// EINPROGRESS) is returned unchanged and positive. Sockets and files share
// errno on this platform, so both values of netErr read it. errno is left as it was.
int get_uv_error(bool netErr = true);

// uv_strerror of get_uv_error(netErr).
const char *get_uv_errmsg(bool netErr = true);

// Fixed text of an error number. Numbers without a text (0, positive values,
// gaps in the ranges) give "Unknown system error N", formatted into a buffer of
// the calling thread that the next such call on that thread overwrites.
const char *uv_strerror(int err);

// A runtime-library errno as a negated errno: 0 and negative values are returned
// unchanged; EINPROGRESS, ENOBUFS and EAGAIN/EWOULDBLOCK all become -EAGAIN; any
// other positive value is negated.
int uv_translate_posix_error(int err);

// A Linux errno value as the system's number (the table that get_uv_error uses).
int uv_from_errno(int linux_errno);

// A getaddrinfo result as the system's number: 0 stays 0; a missing name or a name
// without addresses is -4058, a bad family -4089, bad flags or socket type -4071,
// no memory -4057; a temporary failure (EAI_AGAIN) is -3001, a permanent one -3004,
// an unknown service -3010, an overflow -3009, no address in the family -3000,
// a cancelled request -3003, an interrupted one -4072; EAI_SYSTEM translates
// errno; any other value gives -4094 (unknown error).
int uv_from_gai_error(int eai);

// True for the value with which get_uv_error reports a non-blocking connect that
// is still in progress.
bool isInProgress(int err);

} // namespace toolkit
