/*
 * The relay-tunnel library: one process-wide tunnel client that, once
 * configured and started, carries TCP connections made on a local address to
 * an address at a peer, and reports what happens through one event callback.
 *
 * This build is a stand-in: a loopback TCP forwarder. Connections made on a
 * connection's local address are piped to its remote address on this host (or
 * to the peer's route, see the test controls), and the events follow the
 * sequences a tunnel would produce. The functions below the "Test controls"
 * line exist only here; the SDK never calls them.
 *
 * Texts are NUL-terminated UTF-8. Every int result is 0 for success or one of
 * the PG_TUNNEL_ERR_* codes. All functions may be called from any thread.
 * Events come from the library's single event thread, one at a time, in the
 * order they happened, and never while the library holds its own lock, so an
 * event handler may call back into the library. No event is delivered once
 * pgTunnelStop has returned.
 */
#ifndef PG_DLL_TUNNEL_H
#define PG_DLL_TUNNEL_H

#ifdef __cplusplus
extern "C" {
#endif

#define PG_TUNNEL_API __attribute__((visibility("default")))

/* Buffer sizes. */
#define PG_TUNNEL_SYSINFO_SIZE 256    /* pgTunnelSysInfo's buffer */
#define PG_TUNNEL_VERSION_SIZE 64     /* pgTunnelVersionGet's buffer */
#define PG_TUNNEL_CLIENT_ADDR_SIZE 64 /* pgTunnelConnectAdd's output buffer */
#define PG_TUNNEL_PEER_ID_SIZE 128
#define PG_TUNNEL_PEER_ADDR_SIZE 64
#define PG_TUNNEL_PEER_INFO_SIZE 452 /* pgTunnelPeerInfoGet's buffer */

/* Results. */
#define PG_TUNNEL_OK 0
#define PG_TUNNEL_ERR_SYSTEM 1         /* a system call failed */
#define PG_TUNNEL_ERR_PARAM 2          /* a missing or malformed argument */
#define PG_TUNNEL_ERR_NOT_CONFIGURED 3 /* start before a configuration was set */
#define PG_TUNNEL_ERR_NOT_STARTED 4    /* the call needs a started library */
#define PG_TUNNEL_ERR_STARTED 5        /* start or configuration while started */
#define PG_TUNNEL_ERR_EXISTS 6         /* a connection already uses the local address */
#define PG_TUNNEL_ERR_NOT_FOUND 7      /* no such connection or peer */
#define PG_TUNNEL_ERR_ADDR_IN_USE 8    /* the local address cannot be listened on */
#define PG_TUNNEL_ERR_BUFFER 9         /* an output buffer is too small */

/* Event codes. */
#define PG_TUNNEL_EVENT_EXIT 0
#define PG_TUNNEL_EVENT_ERROR 1
#define PG_TUNNEL_EVENT_LOGIN 2
#define PG_TUNNEL_EVENT_LOGOUT 3
#define PG_TUNNEL_EVENT_KICKOUT 4
#define PG_TUNNEL_EVENT_PEER_UP 5
#define PG_TUNNEL_EVENT_PEER_DOWN 6
#define PG_TUNNEL_EVENT_PEER_OFFLINE 7
#define PG_TUNNEL_EVENT_CONNECT_ADD 8
#define PG_TUNNEL_EVENT_CONNECT_DELETE 9
#define PG_TUNNEL_EVENT_CONNECT_UP 10
#define PG_TUNNEL_EVENT_CONNECT_DOWN 11
#define PG_TUNNEL_EVENT_SERVER_PUSH 12
#define PG_TUNNEL_EVENT_PEER_INFO 13
#define PG_TUNNEL_EVENT_CONNECT_USED 14
#define PG_TUNNEL_EVENT_PEER_FWD_STATUS 15
#define PG_TUNNEL_EVENT_PEER_FWD_STATISTIC 16
#define PG_TUNNEL_EVENT_PEER_FWD_STAT_USED 17
#define PG_TUNNEL_EVENT_SESSION_FAILED 18
#define PG_TUNNEL_EVENT_PEER_AUTH_REQUEST 19
#define PG_TUNNEL_EVENT_PEER_AUTH_RESULT 20
#define PG_TUNNEL_EVENT_SESSION_STATISTIC 21
#define PG_TUNNEL_EVENT_PEER_STATISTIC 22
#define PG_TUNNEL_EVENT_RELAY_ERROR 23

/* Connection types (the peer record's uCnntType). */
#define PG_TUNNEL_CNNT_Unknown 0
#define PG_TUNNEL_CNNT_IPV4_Pub 4
#define PG_TUNNEL_CNNT_IPV4_NATConeFull 5
#define PG_TUNNEL_CNNT_IPV4_NATConeHost 6
#define PG_TUNNEL_CNNT_IPV4_NATConePort 7
#define PG_TUNNEL_CNNT_IPV4_NATSymmet 8
#define PG_TUNNEL_CNNT_IPV4_Private 12
#define PG_TUNNEL_CNNT_IPV4_NATLoop 13
#define PG_TUNNEL_CNNT_IPV4_TunnelTCP 16
#define PG_TUNNEL_CNNT_IPV4_TunnelHTTP 17
#define PG_TUNNEL_CNNT_IPV4_PeerFwd 24
#define PG_TUNNEL_CNNT_IPV6_Pub 32
#define PG_TUNNEL_CNNT_IPV6_Local 36
#define PG_TUNNEL_CNNT_IPV6_TunnelTCP 40
#define PG_TUNNEL_CNNT_IPV6_TunnelHTTP 41
#define PG_TUNNEL_CNNT_P2P 128
#define PG_TUNNEL_CNNT_Local 129
#define PG_TUNNEL_CNNT_PeerForward 130
#define PG_TUNNEL_CNNT_RelayForward 131
#define PG_TUNNEL_CNNT_Offline 65535

/* The peer id under which the library's own server reports its information. */
#define PG_TUNNEL_SERVER_PEER_ID "pgTunnelSvr0"

/*
 * Event parameters are JSON objects:
 *   2  LOGIN            {"errcode":0}
 *   5  PEER_UP          {"peerid":s}
 *   8  CONNECT_ADD      {"clientaddr":s,"peerid":s}
 *   9  CONNECT_DELETE   {"clientaddr":s,"peerid":s}
 *   10 CONNECT_UP       {"clientaddr":s,"peerid":s}
 *   11 CONNECT_DOWN     {"clientaddr":s,"peerid":s}
 *   13 PEER_INFO        {"ipver":s,"peerid":s,"type":s}; from PG_TUNNEL_SERVER_PEER_ID "type" is
 *                       the local NAT type, from a peer "ipver" is the IP version of its path
 *   20 PEER_AUTH_RESULT {"errcode":n,"param":"success"|"failed","peerid":s}
 *   22 PEER_STATISTIC   {"lclpend":n,"peerid":s,"recvbytes":n,"recvspeed":n,"rmtpend":n,
 *                        "sendbytes":n,"sendspeed":n}: bytes moved in the last period, rates in
 *                       bytes per second over it, send-buffer use in percent
 */
typedef void (*TfnTunnelEventProc)(unsigned int uEvent, const char *lpszParam);

/* The start call's notification function; this build keeps it and never calls it. */
typedef void (*TfnTunnelStartProc)(unsigned int uCode, const char *lpszParam);

/* The record pgTunnelPeerInfoGet writes: PG_TUNNEL_PEER_INFO_SIZE bytes. */
typedef struct PG_TUNNEL_PEER_INFO_S {
    char szPeerID[PG_TUNNEL_PEER_ID_SIZE];
    unsigned int uCnntType; /* a PG_TUNNEL_CNNT_* connection type */
    char szAddrLocal[PG_TUNNEL_PEER_ADDR_SIZE];
    char szAddrRemote[PG_TUNNEL_PEER_ADDR_SIZE];
    char szAddrPeerLocal[PG_TUNNEL_PEER_ADDR_SIZE];
    char szAddrPeerRemote[PG_TUNNEL_PEER_ADDR_SIZE];
    char szReserved[64];
} PG_TUNNEL_PEER_INFO_S;

/*
 * Sets the event callback (null: events are dropped). Kept across stop.
 */
PG_TUNNEL_API void pgTunnelEventProcSet(TfnTunnelEventProc pfnEventProc);

/*
 * Sets the configuration text: items "(Key){value}", a value being plain text
 * or further items, blanks between items allowed. The library reads
 * ModeClient/Node/StatInterval (seconds between PEER_STATISTIC events, at
 * least 1; default 3). PG_TUNNEL_ERR_PARAM for text that is not such items,
 * PG_TUNNEL_ERR_STARTED while started.
 */
PG_TUNNEL_API int pgTunnelSetCfgParam(const char *lpszCfgParam);

/*
 * Writes this machine's system-information text, items "(DevID){}" and more,
 * into lpszSysInfo of uSize bytes (PG_TUNNEL_SYSINFO_SIZE suffices).
 * lpszParam is reserved (an empty text).
 */
PG_TUNNEL_API int pgTunnelSysInfo(const char *lpszParam, char *lpszSysInfo, unsigned int uSize);

/*
 * Starts the library with the configuration set before and a
 * system-information text whose DevID item names this device. lpszParam is
 * reserved (an empty text), uFlag 0. Events LOGIN and PEER_INFO of the server
 * follow.
 */
PG_TUNNEL_API int pgTunnelStart(const char *lpszParam, const char *lpszSysInfo, unsigned int uFlag,
                                TfnTunnelStartProc pfnProc);

/* Writes the version text into lpszVersion of PG_TUNNEL_VERSION_SIZE bytes. */
PG_TUNNEL_API void pgTunnelVersionGet(char *lpszVersion);

/*
 * Stops the library: deletes every connection without events, forgets the
 * peers' keys and the configuration, and returns once no event can be
 * delivered any more. Safe
 * when not started, and from inside an event handler.
 */
PG_TUNNEL_API void pgTunnelStop(void);

/*
 * Sets the key with which the peer is authenticated. When the peer has a
 * connection whose last authentication failed, it is checked again (event
 * PEER_AUTH_RESULT).
 */
PG_TUNNEL_API int pgTunnelPeerAuthSet(const char *lpszPeerID, const char *lpszAuthKey);

/*
 * Adds a connection: listens on lpszLocalAddr ("127.0.0.1:" and a port, 1 to
 * 65535) and carries every TCP connection made there to lpszRemoteAddr at the
 * peer. Writes the local address into lpszClientAddr
 * (PG_TUNNEL_CLIENT_ADDR_SIZE bytes). lpszParam is reserved (an empty text),
 * uMode 0 (TCP), uFlag 1. Events: CONNECT_ADD at once; after the punch
 * delay PEER_UP, PEER_INFO of the peer, CONNECT_UP and PEER_AUTH_RESULT.
 * PG_TUNNEL_ERR_ADDR_IN_USE when the local address cannot be listened on.
 */
PG_TUNNEL_API int pgTunnelConnectAdd(const char *lpszParam, const char *lpszPeerID, unsigned int uMode,
                                     unsigned int uFlag, const char *lpszRemoteAddr,
                                     const char *lpszLocalAddr, char *lpszClientAddr);

/*
 * Deletes the connection on lpszLocalAddr: the listener and every carried
 * connection are closed before it returns. Events CONNECT_DOWN and
 * CONNECT_DELETE.
 */
PG_TUNNEL_API int pgTunnelConnectDelete(const char *lpszParam, const char *lpszPeerID, unsigned int uMode,
                                        unsigned int uFlag, const char *lpszRemoteAddr,
                                        const char *lpszLocalAddr);

/*
 * Reconnects every connection after a network change: CONNECT_DOWN at once,
 * CONNECT_UP and PEER_AUTH_RESULT after the punch delay; a dropped connection
 * listens again. uFlag 0, lpszParam reserved (an empty text).
 */
PG_TUNNEL_API void pgTunnelReconnect(unsigned int uFlag, const char *lpszParam);

/*
 * Writes the peer's record (PG_TUNNEL_PEER_INFO_S) into lpszPeerInfo of
 * PG_TUNNEL_PEER_INFO_SIZE bytes. PG_TUNNEL_ERR_NOT_FOUND when the peer has
 * no connection.
 */
PG_TUNNEL_API int pgTunnelPeerInfoGet(const char *lpszPeerID, char *lpszPeerInfo);

/* ---- Test controls ------------------------------------------------------ */

/* Forgets every control setting, forced result and call count, and the last texts. */
PG_TUNNEL_API void pgTestReset(void);

/*
 * The key the peer expects. Without one, any non-empty key set by
 * pgTunnelPeerAuthSet passes.
 */
PG_TUNNEL_API void pgTestSetPeerKey(const char *lpszPeerID, const char *lpszKey);

/*
 * Where the peer lives: "host" replaces the remote address's host, "host:port"
 * the whole remote address. Null or empty: this host, 127.0.0.1.
 */
PG_TUNNEL_API void pgTestSetPeerRoute(const char *lpszPeerID, const char *lpszRoute);

/* The NAT type of the server's PEER_INFO (default 1). */
PG_TUNNEL_API void pgTestSetNatType(unsigned int uNatType);

/* The IP version of a peer's PEER_INFO (default 4). */
PG_TUNNEL_API void pgTestSetIpVersion(unsigned int uIpVersion);

/* The connection type of the peer record (default 4, public IPv4). */
PG_TUNNEL_API void pgTestSetCnntType(unsigned int uCnntType);

/* Time from a connection add or reconnect to its CONNECT_UP (default 0 ms). */
PG_TUNNEL_API void pgTestSetPunchDelay(unsigned int uDelayMs);

/* Queues one event with this parameter text (null: a null parameter). */
PG_TUNNEL_API void pgTestInjectEvent(unsigned int uEvent, const char *lpszParam);

/*
 * Fixes the figures of the peer's PEER_STATISTIC events (bEnable 0: measured
 * again).
 */
PG_TUNNEL_API void pgTestFixStatistic(const char *lpszPeerID, int bEnable, unsigned int uLclPend,
                                      unsigned int uRmtPend, unsigned int uSendSpeed, unsigned int uRecvSpeed,
                                      unsigned int uRecvBytes, unsigned int uSendBytes);

/* Emits the PEER_STATISTIC events of every connected peer now. */
PG_TUNNEL_API void pgTestStatisticNow(void);

/*
 * Makes the next iCount calls (-1: every call) of the named function (for
 * example "pgTunnelConnectAdd") return iResult without doing anything.
 * iCount 0 removes it.
 */
PG_TUNNEL_API void pgTestForceResult(const char *lpszFunction, int iResult, int iCount);

/*
 * Stops (bStall 1) or resumes the carrying of bytes on the peer's
 * connections: connections are still accepted, but no byte is read while
 * stalled.
 */
PG_TUNNEL_API void pgTestStallForward(const char *lpszPeerID, int bStall);

/*
 * Drops the connection on lpszLocalAddr as a broken tunnel would: CONNECT_DOWN,
 * the listener and carried connections closed; pgTunnelReconnect restores it.
 */
PG_TUNNEL_API int pgTestDropConnect(const char *lpszLocalAddr);

/* How many times the named function has been called since the last reset. */
PG_TUNNEL_API unsigned int pgTestCallCount(const char *lpszFunction);

/*
 * Copies the last configuration text given to pgTunnelSetCfgParam, or the
 * last system-information text given to pgTunnelStart, into lpszText of uSize
 * bytes; the result is the text's full length (copy truncated to fit).
 */
PG_TUNNEL_API unsigned int pgTestLastCfg(char *lpszText, unsigned int uSize);
PG_TUNNEL_API unsigned int pgTestLastSysInfo(char *lpszText, unsigned int uSize);

#ifdef __cplusplus
}
#endif

#endif /* PG_DLL_TUNNEL_H */
