/*
 * Turns errno values and resolver failures into one set of negative numbers, and those numbers
 * into English text. uv_from_errno and uv_from_gai_error search constant tables; get_uv_error
 * feeds the current errno through the first, and get_uv_errmsg hands the result to uv_strerror.
 * uv_translate_posix_error follows a second scheme, plain negated errno values, which the text
 * table does not contain, so the two kinds of number must not be mixed. Functions that read errno
 * have to be called before another call can change it.
 */
#include "uv_errno.h"

#include <cerrno>
#include <cstdio>

#include <netdb.h>

namespace toolkit {

namespace {

// The text is a string literal, so uv_strerror can hand out the pointer without a copy and it
// stays valid for the whole run.
struct ErrorText {
    int number;
    const char *text;
};

// Every number with a fixed text; any other number is unknown.
constexpr ErrorText kTexts[] = {
    {-4095, "end of file"},
    {-4094, "unknown error"},
    {-4093, "argument list too long"},
    {-4092, "permission denied"},
    {-4091, "address already in use"},
    {-4090, "address not available"},
    {-4089, "address family not supported"},
    {-4088, "resource temporarily unavailable"},
    {-4084, "connection already in progress"},
    {-4083, "bad file descriptor"},
    {-4082, "resource busy or locked"},
    {-4081, "operation canceled"},
    {-4080, "invalid Unicode character"},
    {-4079, "software caused connection abort"},
    {-4078, "connection refused"},
    {-4077, "connection reset by peer"},
    {-4076, "destination address required"},
    {-4075, "file already exists"},
    {-4074, "bad address in system call argument"},
    {-4073, "host is unreachable"},
    {-4072, "interrupted system call"},
    {-4071, "invalid argument"},
    {-4070, "i/o error"},
    {-4069, "socket is already connected"},
    {-4068, "illegal operation on a directory"},
    {-4067, "too many symbolic links encountered"},
    {-4066, "too many open files"},
    {-4065, "message too long"},
    {-4064, "name too long"},
    {-4063, "network is down"},
    {-4062, "network is unreachable"},
    {-4061, "file table overflow"},
    {-4060, "no buffer space available"},
    {-4059, "no such device"},
    {-4058, "no such file or directory"},
    {-4057, "not enough memory"},
    {-4056, "machine is not on the network"},
    {-4055, "no space left on device"},
    {-4054, "function not implemented"},
    {-4053, "socket is not connected"},
    {-4052, "not a directory"},
    {-4051, "directory not empty"},
    {-4050, "socket operation on non-socket"},
    {-4049, "operation not supported on socket"},
    {-4048, "operation not permitted"},
    {-4047, "broken pipe"},
    {-4046, "protocol error"},
    {-4045, "protocol not supported"},
    {-4044, "protocol wrong type for socket"},
    {-4043, "read-only file system"},
    {-4042, "cannot send after transport endpoint shutdown"},
    {-4041, "invalid seek"},
    {-4040, "no such process"},
    {-4039, "connection timed out"},
    {-4038, "text file is busy"},
    {-4037, "cross-device link not permitted"},
    {-4036, "file too large"},
    {-4035, "protocol not available"},
    {-4034, "result too large"},
    {-4033, "no such device or address"},
    {-4032, "too many links"},
    {-4031, "host is down"},
    {-4030, "remote I/O error"},
    {-3000, "address family not supported"},
    {-3001, "temporary failure"},
    {-3002, "bad ai_flags value"},
    {-3003, "request canceled"},
    {-3004, "permanent failure"},
    {-3005, "ai_family not supported"},
    {-3006, "out of memory"},
    {-3007, "no address"},
    {-3008, "unknown node or service"},
    {-3009, "argument buffer overflow"},
    {-3010, "service not available for socket type"},
    {-3011, "socket type not supported"},
    {-3013, "invalid value for hints"},
    {-3014, "resolved protocol is unknown"},
};

// A row added or dropped by mistake stops the build; a deliberate change has to update the 77 as
// well.
static_assert(sizeof(kTexts) / sizeof(kTexts[0]) == 77);

// One row shape serves both tables: from is an errno value or a resolver's EAI_ code, to is the
// negative number given out for it. Several from values may share one to.
struct Mapping {
    int from;
    int to;
};

// EWOULDBLOCK and EOPNOTSUPP are the same values as EAGAIN and ENOTSUP here.
constexpr Mapping kErrnoTable[] = {
    {E2BIG, -4093},
    {EACCES, -4092},
    {EADDRINUSE, -4091},
    {EADDRNOTAVAIL, -4090},
    {EAFNOSUPPORT, -4089},
    {EAGAIN, -4088},
    {EALREADY, -4084},
    {EBADF, -4083},
    {EBUSY, -4082},
    {ECANCELED, -4081},
    {EILSEQ, -4080},
    {ECONNABORTED, -4079},
    {ECONNREFUSED, -4078},
    {ECONNRESET, -4077},
    {EDESTADDRREQ, -4076},
    {EEXIST, -4075},
    {EFAULT, -4074},
    {EHOSTUNREACH, -4073},
    {EINTR, -4072},
    {EINVAL, -4071},
    // Socket types and protocol families the stack lacks count as bad arguments,
    // as they do on the other platform.
    {ESOCKTNOSUPPORT, -4071},
    {EPFNOSUPPORT, -4071},
    {EIO, -4070},
    {EISCONN, -4069},
    {EISDIR, -4068},
    {ELOOP, -4067},
    {EMFILE, -4066},
    {EMSGSIZE, -4065},
    {ENAMETOOLONG, -4064},
    {ENETDOWN, -4063},
    {ENETUNREACH, -4062},
    {ENFILE, -4061},
    {ENOBUFS, -4060},
    {ENODEV, -4059},
    {ENOENT, -4058},
    {ENOMEM, -4057},
    {ENONET, -4056},
    {ENOSPC, -4055},
    {ENOSYS, -4054},
    {ENOTCONN, -4053},
    {ENOTDIR, -4052},
    {ENOTEMPTY, -4051},
    {ENOTSOCK, -4050},
    {ENOTSUP, -4049},
    {EPERM, -4048},
    {EPIPE, -4047},
    {EPROTO, -4046},
    {EPROTONOSUPPORT, -4045},
    {EPROTOTYPE, -4044},
    {EROFS, -4043},
    {ESHUTDOWN, -4042},
    {ESPIPE, -4041},
    {ESRCH, -4040},
    {ETIMEDOUT, -4039},
    {ETXTBSY, -4038},
    {EXDEV, -4037},
    {EFBIG, -4036},
    {ENOPROTOOPT, -4035},
    {ERANGE, -4034},
    {ENXIO, -4033},
    {EMLINK, -4032},
    {EHOSTDOWN, -4031},
    {EREMOTEIO, -4030},
};

// A name that does not resolve, or has no address, reads as a missing file, as on
// the other platform; failures it has no number for take the resolver's own
// numbers (a temporary failure is -3001, not an error of the socket).
constexpr Mapping kGaiTable[] = {
    {EAI_NONAME, -4058},   {EAI_NODATA, -4058},   {EAI_FAMILY, -4089},     {EAI_BADFLAGS, -4071},
    {EAI_SOCKTYPE, -4071}, {EAI_MEMORY, -4057},   {EAI_AGAIN, -3001},      {EAI_FAIL, -3004},
    {EAI_SERVICE, -3010},  {EAI_OVERFLOW, -3009}, {EAI_ADDRFAMILY, -3000}, {EAI_CANCELED, -3003},
    {EAI_INTR, -4072},
};

} // namespace

// Searches the table from the top, so ECONNREFUSED gives -4078. Numbers already converted match no
// row and come back unchanged, which makes a second pass harmless. An unlisted errno stays
// positive, so callers cannot take a negative result as the only sign of failure.
int uv_from_errno(int e) {
    for (const auto &m : kErrnoTable) {
        if (m.from == e) {
            return m.to;
        }
    }
    return e; // 0, EINPROGRESS and unlisted values stay as they are
}

int uv_from_gai_error(int eai) {
    if (eai == 0) {
        return 0;
    }
    // EAI_SYSTEM means that the reason is in errno, which must still hold what the resolver call
    // left there.
    if (eai == EAI_SYSTEM) {
        int e = uv_from_errno(errno);
        // uv_from_errno may give back 0 or a positive value; both become -4094, so a failed lookup
        // cannot read as success.
        return e < 0 ? e : -4094;
    }
    for (const auto &m : kGaiTable) {
        if (m.from == eai) {
            return m.to;
        }
    }
    // Resolver codes without a row share the number whose text is "unknown error".
    return -4094;
}

// The flag has no effect, since socket calls and other calls report through the same errno here.
int get_uv_error(bool /*netErr*/) {
    return uv_from_errno(errno);
}

// If errno is 0 the text is "Unknown system error 0", because 0 has no row in the text table.
const char *get_uv_errmsg(bool netErr) {
    return uv_strerror(get_uv_error(netErr));
}

const char *uv_strerror(int err) {
    for (const auto &entry : kTexts) {
        if (entry.number == err) {
            return entry.text;
        }
    }
    // Each thread has one buffer, and the next unknown number on that thread overwrites it. Copy
    // the text to keep it, and do not pass the pointer to a thread that may outlive this one.
    thread_local char unknown[32];
    int saved = errno; // callers may still read errno after logging the text
    std::snprintf(unknown, sizeof(unknown), "Unknown system error %d", err);
    errno = saved;
    return unknown;
}

// Zero and negative values pass through, so applying it twice changes nothing. EINPROGRESS and
// ENOBUFS join EAGAIN, which leaves callers one value to test for "try again later". Other errors
// are only negated: ECONNREFUSED gives -ECONNREFUSED, not -4078.
int uv_translate_posix_error(int err) {
    if (err <= 0) {
        return err;
    }
    switch (err) {
    case EINPROGRESS:
    case ENOBUFS:
    case EAGAIN:
        return -EAGAIN;
    default:
        return -err;
    }
}

// Expects the positive errno value. It still works after uv_from_errno, which leaves EINPROGRESS
// alone, but not after uv_translate_posix_error, which turns it into -EAGAIN.
bool isInProgress(int err) {
    return err == EINPROGRESS;
}

} // namespace toolkit
