/* The C boundary of the agent SDK (libzvagentsdk.so).
 *
 * Strings are NUL-terminated UTF-8 and are copied before a call returns.
 * Results: 0 or a non-negative value (agent id, port, link type) on success,
 * -1 on failure or for an agent id that no running agent has. Before
 * sdk_init and after sdk_release only sdk_version, sdk_updateServerHost and
 * sdk_release act. No call throws.
 *
 * Callbacks: agent events arrive on one library thread, in posting order;
 * statistics records arrive on the thread that produced them. The texts they
 * are given are valid only during the call. */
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

typedef void (*sdk_agent_event_callback)(int agentId, int eventCode, const char *json);
typedef void (*sdk_qos_upload_callback)(const char *eventId, const char *json);

/* Creates the SDK and reads its JSON configuration; 0 or -1. */
ZVAGENTSDK_API int sdk_init(const char *configJson);
/* Drops the SDK and every agent; 0. */
ZVAGENTSDK_API int sdk_release(void);
/* Writes the version text, cut to size - 1 characters and terminated. */
ZVAGENTSDK_API void sdk_version(char *buffer, int size);
/* Records the cloud server's host and port; -1 for a null host. */
ZVAGENTSDK_API int sdk_updateServerHost(const char *host, unsigned port);

/* Starts an agent from its JSON description; its id (>= 1) or -1. */
ZVAGENTSDK_API int sdk_start_agent(const char *agentJson);
ZVAGENTSDK_API int sdk_start_agentP2P(int agentId, const char *json);
ZVAGENTSDK_API int sdk_stop_agent(int agentId);
ZVAGENTSDK_API int sdk_set_token(int agentId, const char *token, const char *publicRsa);

ZVAGENTSDK_API void sdk_set_local_ip(const char *ip);
ZVAGENTSDK_API void sdk_on_network_change(int networkType);
ZVAGENTSDK_API void sdk_on_status_change(int status);

/* The port the client is to use for this agent. */
ZVAGENTSDK_API int sdk_get_agent_port(int agentId);
/* The relay tunnel's local port (0 without one). */
ZVAGENTSDK_API int sdk_get_pg_agent_port(int agentId);
/* The current link type: 0 none, 1 local, 2 relay, 3 DDNS, 4 P2P, 5 relay tunnel. */
ZVAGENTSDK_API int sdk_get_link_type(int agentId);

ZVAGENTSDK_API void sdk_register_agent_event_callback(sdk_agent_event_callback cb);
ZVAGENTSDK_API void sdk_register_qos_upload_callback(sdk_qos_upload_callback cb);

#ifdef __cplusplus
}
#endif

#endif /* ZVAGENTSDK_H */
