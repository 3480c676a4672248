/* The C boundary of the agent SDK (libzvagentsdk.so).
 *
 * Per agent the SDK serves an HTTP/1.1 proxy on 127.0.0.1 and carries every
 * request sent there to the NAS over the best live link, switching links as
 * their quality changes. A host initialises the SDK once (sdk_init),
 * registers its two callbacks, starts one agent per NAS (sdk_start_agent),
 * sends its client's requests to the port of sdk_get_agent_port, and ends
 * with sdk_release.
 *
 * Conventions of every function:
 *
 * - Strings are NUL-terminated UTF-8. Every string argument is copied before
 *   the call returns, so the caller may free it at once.
 * - Results: 0, or a non-negative agent id, port or link type, on success;
 *   -1 on failure, for a null argument, or for an agent id that no running
 *   agent has. No call throws or ends the process.
 * - Before sdk_init and after sdk_release only sdk_version,
 *   sdk_updateServerHost, sdk_init and sdk_release act; the others return -1
 *   (sdk_get_link_type 0) or do nothing.
 * - Threading: every function may be called from any thread, also from
 *   inside either callback. sdk_init and sdk_release are serialised with each
 *   other; a call that overlaps sdk_release acts on the SDK as it was or
 *   finds none. Functions return at once: network work runs on the SDK's own
 *   threads and its outcome reaches the host as agent events.
 * - Link types (sdk_get_link_type, event 6): 0 none, 1 local network, 2 the
 *   maker's relay, 3 DDNS, 4 P2P over QUIC, 5 relay tunnel.
 *
 * Agent events (sdk_register_agent_event_callback), each with a compact JSON
 * object (members in ascending key order, a line feed after the closing
 * brace):
 *
 *   0   {"msg":"success"}  the agent's proxy listens on 127.0.0.1.
 *   -1  {"msg":"vlan addr invalid"}  the local-network link's set-up found
 *       no LAN host; {"msg":"input address err"}  the agent's first link
 *       kind is neither local nor relay.
 *   -2  {"msg":TEXT}  a cloud request of the link set-up failed (the NAS's
 *       network information, retried every 5000 ms and reported at each
 *       failure, or the local link's start-up check); TEXT is the failure's
 *       own message (a failed name lookup, a refused connection, an HTTP
 *       status...).
 *   6   {"host":URL,"port":N,"type":T}  the agent switched to link type T;
 *       the client is to use port N on 127.0.0.1 (the proxy's port, or the
 *       relay tunnel's own port for type 5); URL is "https://" and the relay
 *       host for types 2, 4 and 5, "https://" and the DDNS host for type 3,
 *       "http://" and the link's host otherwise.
 *   7   {"location":URL}  a 302 over the relay link moved the relay to
 *       another host; URL is that of the client request being answered.
 */
#ifndef ZVAGENTSDK_H
#define ZVAGENTSDK_H

#if defined(_WIN32)
#define ZVAGENTSDK_API __declspec(dllexport)
#else
#define ZVAGENTSDK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @functypedef
 *
 * An agent event: the agent's id, the event code and its JSON text (codes
 * and texts above). Called on one SDK thread, one event at a time, in the
 * order the events were posted, never on the thread that caused the event.
 * `json` is valid only during the call. A callback that blocks holds up every
 * later event.
 */
typedef void (*sdk_agent_event_callback)(int agentId, int eventCode, const char *json);

/**
 * @functypedef
 *
 * A statistics record: its name (`eventId`, for example
 * "zv_agent_link_change", "zv_agent_p_launch", "zv_agent_p_hole", or an HTTP
 * error report) and its JSON text, both valid only during the call. Called on
 * the thread that produced the record (an SDK thread), possibly at the same
 * time as an agent event. Records are handed over only while at least one
 * agent runs; HTTP error reports at most once a second.
 */
typedef void (*sdk_qos_upload_callback)(const char *eventId, const char *json);

/**
 * @function
 *
 * `sdk_init` creates the SDK and reads its configuration, one JSON object:
 *
 *   "logPath"      string, required: folder of the log files (made when
 *                  missing; a leading "file://" removed). A folder that
 *                  cannot be made or written is reported on standard error
 *                  and the SDK goes on without a log file.
 *   "cloudServer"  object, required: {"serverHost": the cloud server's host,
 *                  or host:port; "serverPort": integer, stored and unused}.
 *                  The cloud client's requests go to "https://" +
 *                  serverHost.
 *   "logLev"       0 trace, 1 debug, 2 info, 3 warn (default), 4 error.
 *   "logConsole"   true: log lines on standard error too.
 *   "logMaxSize"   MiB per log file (128); "logMaxCount" files kept (30);
 *                  "logMaxDelay" days a file is kept (7).
 *   "uploadPeriod" statistics upload period in ms (120000).
 *   "sslDir"       folder of the deployment's server.key and server.crt.
 *   Deployment settings, never built in (absent: the feature that needs one
 *   fails with a log record saying so):
 *   "accountIdKey" 32 hexadecimal digits: the P2P gateway's account-id key.
 *   "peerKey"      16 bytes: the key that opens the cloud's authentication
 *                  keys.
 *   "defaultStunHost"   host name or IP literal: the STUN server when the P2P
 *                  configuration names none.
 *   "relayTunnelDomain" DNS name: the relay-tunnel library's domain.
 *
 * A value of the wrong JSON type counts as absent. The keys' values and the
 * text itself are never logged.
 *
 * This function returns 0 on success, or -1 when `configJson` is null or not
 * JSON, when "logPath" or "cloudServer" is missing or malformed, or when a
 * deployment setting is malformed (log record "invalid param, <key>").
 *
 * Once an `sdk_init` has returned 0, a later one returns 0 at once without
 * reading its text, until `sdk_release`. After a failed `sdk_init` the SDK
 * keeps what that call set up (logging) and the next `sdk_init` reads its text
 * and initialises again; a host may also call `sdk_release` first.
 *
 * Register the callbacks after a successful `sdk_init`: before it they are
 * ignored.
 */
ZVAGENTSDK_API int sdk_init(const char *configJson);

/**
 * @function
 *
 * `sdk_release` stops every agent (their proxy ports close), shuts the relay
 * tunnel down, forgets both callbacks and drops the SDK. When it returns, no
 * callback runs any more: a delivery in progress on another thread has been
 * waited for. It may be called from inside a callback. The log set-up stays
 * for the process; a later `sdk_init` makes a new SDK (register the callbacks
 * again).
 *
 * This function always returns 0, also without an SDK or when called twice.
 */
ZVAGENTSDK_API int sdk_release(void);

/**
 * @function
 *
 * `sdk_version` writes the SDK's version text ("V2.3.6-2026080718", 17
 * characters) into `buffer`: with `size` >= 18 the whole text and a
 * terminating zero, with a smaller `size` its first `size` - 1 characters and
 * a terminating zero, and nothing when `buffer` is null or `size` <= 0.
 *
 * Works at any time, also before `sdk_init`.
 */
ZVAGENTSDK_API void sdk_version(char *buffer, int size);

/**
 * @function
 *
 * `sdk_updateServerHost` replaces the cloud server's host (as "serverHost"
 * of `sdk_init`: a host, or host:port) and stores `port` (unused, as
 * "serverPort"). Agents read it at their next cloud request.
 *
 * Works at any time, also before `sdk_init`, whose "cloudServer" then
 * replaces it.
 *
 * This function returns 0, or -1 when `host` is null.
 */
ZVAGENTSDK_API int sdk_updateServerHost(const char *host, unsigned port);

/**
 * @function
 *
 * `sdk_start_agent` starts an agent from its JSON description, one object:
 *
 *   "address"        string, required: the NAS's LAN address (an IPv4 or
 *                    full IPv6 literal, optionally with ":port"; the agent
 *                    starts on the local link) or its relay link id (letters
 *                    and digits; the agent starts on the relay).
 *   "nasToken"       string, required: the NAS's token.
 *   "nasPublicRsa"   string, required (else "publicRsa"): the NAS's RSA
 *                    public key, PEM text.
 *   "zvlinkAgent", "localAgent", "ddnsAgent", "p2pAgent", "pgP2pAgent"
 *                    booleans (or numbers, non-zero is true; default false):
 *                    the relay, local-network, DDNS, P2P and relay-tunnel
 *                    links the agent may use.
 *   "p2pdirect"      boolean: a direct P2P address follows in "p2pdirectIp"
 *                    (string) and "p2pdirectPort" (integer); without both it
 *                    is switched off.
 *
 * The agent's proxy listens on 127.0.0.1 on a port the system picks; event 0
 * follows, then event 6 once a link works.
 *
 * This function returns the new agent's id (>= 1; ids count up from 1 and are
 * never reused in a process), the id of the running agent with the same
 * "address" (the rest of the text is then not applied), or -1 without an SDK,
 * for a null or unusable text, or when the proxy cannot listen.
 */
ZVAGENTSDK_API int sdk_start_agent(const char *agentJson);

/**
 * @function
 *
 * `sdk_start_agentP2P` accepts a P2P description for a running agent and does
 * nothing with it.
 *
 * This function returns 0, or -1 without an SDK, when `json` is null, or for
 * an unknown `agentId`.
 */
ZVAGENTSDK_API int sdk_start_agentP2P(int agentId, const char *json);

/**
 * @function
 *
 * `sdk_stop_agent` stops an agent: its proxy port closes, its links and
 * repeating work end. The id is not used again.
 *
 * This function returns 0, or -1 without an SDK or for an id that no running
 * agent has (a second stop of the same id included).
 */
ZVAGENTSDK_API int sdk_stop_agent(int agentId);

/**
 * @function
 *
 * `sdk_set_token` makes `token` and `publicRsa` the agent's NAS token and RSA
 * public key for its next cloud requests. Neither is logged.
 *
 * This function returns 0, or -1 without an SDK, when either text is null, or
 * for an unknown `agentId`.
 */
ZVAGENTSDK_API int sdk_set_token(int agentId, const char *token, const char *publicRsa);

/**
 * @function
 *
 * `sdk_set_local_ip` tells every agent the host's local IP address (text).
 * Does nothing without an SDK or when `ip` is null.
 */
ZVAGENTSDK_API void sdk_set_local_ip(const char *ip);

/**
 * @function
 *
 * `sdk_on_network_change` tells every agent that the host's network changed
 * (`networkType` is the host's own value, passed on unread): relay tunnels
 * reconnect, the link decision and the P2P failure count start over, and an
 * unused P2P link is tried again 5000 ms later. Does nothing without an SDK.
 */
ZVAGENTSDK_API void sdk_on_network_change(int networkType);

/**
 * @function
 *
 * `sdk_on_status_change` tells every agent the application's status; 1 (the
 * application came to the foreground) also reconnects the relay tunnels. An
 * unused P2P link is tried again 15000 ms later. Does nothing without an SDK.
 */
ZVAGENTSDK_API void sdk_on_status_change(int status);

/**
 * @function
 *
 * `sdk_get_agent_port` gives the port on 127.0.0.1 that the client is to use
 * for the agent: the relay tunnel's own port while the relay tunnel is the
 * current link, otherwise the agent's proxy port.
 *
 * This function returns the port, or -1 without an SDK or for an unknown
 * `agentId`.
 */
ZVAGENTSDK_API int sdk_get_agent_port(int agentId);

/**
 * @function
 *
 * `sdk_get_pg_agent_port` gives the relay tunnel's listening port on
 * 127.0.0.1 (the first free port from 9444 up).
 *
 * This function returns the port, 0 while the agent has no relay tunnel, or
 * -1 without an SDK or for an unknown `agentId`.
 */
ZVAGENTSDK_API int sdk_get_pg_agent_port(int agentId);

/**
 * @function
 *
 * `sdk_get_link_type` gives the agent's current link type (0 to 5, above).
 *
 * This function returns the link type (0 while the agent has none), 0 without
 * an SDK, or -1 for an unknown `agentId`.
 */
ZVAGENTSDK_API int sdk_get_link_type(int agentId);

/**
 * @function
 *
 * `sdk_register_agent_event_callback` makes `cb` the receiver of every
 * agent's events, replacing the previous one; null silences them. Events
 * posted while no callback is registered are dropped, not replayed. Ignored
 * without an SDK.
 */
ZVAGENTSDK_API void sdk_register_agent_event_callback(sdk_agent_event_callback cb);

/**
 * @function
 *
 * `sdk_register_qos_upload_callback` makes `cb` the receiver of statistics
 * records. Only the first registration after an `sdk_init` counts; later ones
 * are ignored until `sdk_release`. Ignored without an SDK.
 */
ZVAGENTSDK_API void sdk_register_qos_upload_callback(sdk_qos_upload_callback cb);

#ifdef __cplusplus
}
#endif

#endif /* ZVAGENTSDK_H */
