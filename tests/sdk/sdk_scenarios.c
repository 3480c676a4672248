/* Scenarios of the SDK's C boundary, one per process: the program is started
 * with the scenario's name and links only the public header and library. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zvagentsdk.h"

/* Failed checks only add to this count and the scenario goes on, so one run can report several.
   The scenario runs in a forked child, so the child's copy is the one that counts, and the parent
   learns of it through the exit status alone. */
static int g_failures = 0;

/* The do/while wrapper makes the macro a single statement, so it also works as the body of an
   unbraced if. */
#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                         \
            ++g_failures;                                                                                    \
        }                                                                                                    \
    } while (0)

/* Both arguments are copied into locals first, so each is evaluated once. That matters because the
   arguments are often calls with effects: evaluating sdk_start_agent a second time for the message
   would start or look up an agent again. */
#define CHECK_EQ(a, b)                                                                                       \
    do {                                                                                                     \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                                \
        if (va_ != vb_) {                                                                                    \
            fprintf(stderr, "%s:%d: %s == %lld, expected %lld\n", __FILE__, __LINE__, #a, va_, vb_);         \
            ++g_failures;                                                                                    \
        }                                                                                                    \
    } while (0)

/* ---- helpers ------------------------------------------------------------- */

static char g_dir[256];

/* Callback for nftw. A non-zero return stops the walk, so the first entry that cannot be removed
   leaves the rest in place. */
static int removeEntry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
    (void)st;
    (void)flag;
    (void)ftw;
    /* remove() deletes files as well as empty directories, so one call serves both kinds of entry. */
    return remove(path);
}

static void removeTempDir(void) {
    /* An empty name means that no folder was made, and there is nothing to walk. */
    if (g_dir[0]) {
        /* FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes.
           FTW_PHYS does not follow symbolic links, which keeps the deletion inside the folder. At
           most 16 directories are held open at a time. */
        nftw(g_dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
}

/* A fresh folder under the run's temporary folder ($TMPDIR). */
static void makeTempDir(void) {
    const char *base = getenv("TMPDIR");
    if (!base || !*base) {
        base = "/tmp";
    }
    /* snprintf returns the length it wanted to write, so a result of sizeof g_dir or more means
       the template was cut; the test then stops before mkdtemp. Otherwise mkdtemp replaces the X
       characters in place, and g_dir holds the real name from here on. */
    if (snprintf(g_dir, sizeof g_dir, "%s/zvsdkc-XXXXXX", base) >= (int)sizeof g_dir || !mkdtemp(g_dir)) {
        perror("mkdtemp");
        exit(2);
    }
}

/* The monotonic clock keeps deadlines right when the system time is changed. For example, 2 s and
   345678901 ns give 2000 + 345 = 2345. */
static long long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Keeps the polling loops from spinning. A signal may end the sleep early, which does no harm
   because the callers test their condition again. */
static void pause1ms(void) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, NULL);
}

/* Waits up to ms for *flag to reach at least value. */
static int waitAtLeast(atomic_int *flag, int value, int ms) {
    /* The deadline is fixed once, so the time spent in each round counts towards it. The flag is
       tested before the clock, so a value already reached returns 1 even with ms at 0. */
    long long end = nowMs() + ms;
    while (atomic_load(flag) < value) {
        if (nowMs() > end) {
            return 0;
        }
        pause1ms();
    }
    return 1;
}

/* The configuration with the log folder under the scenario's folder. */
static char *initText(const char *extra) {
    /* Each call overwrites the same buffer, so a result is good only until the next call, and it
       must not be freed. */
    static char text[1024];
    /* extra holds further members without a leading comma. NULL or an empty text adds nothing and
       the object closes right after cloudServer; "logLev":1 would add a comma and that member
       before the closing brace. */
    snprintf(
        text, sizeof text,
        "{\"logPath\":\"%s/logs\",\"cloudServer\":{\"serverHost\":\"127.0.0.1:443\",\"serverPort\":443}%s%s}",
        g_dir, extra && *extra ? "," : "", extra ? extra : "");
    return text;
}

static int initOk(void) {
    return sdk_init(initText(NULL));
}

/* Returns a static buffer that the next call overwrites. The address goes into the JSON unescaped,
   so it must hold no quote or backslash. */
static char *agentText(const char *address) {
    static char text[512];
    snprintf(text, sizeof text,
             "{\"address\":\"%s\",\"zvlinkAgent\":true,\"nasToken\":\"tok\",\"nasPublicRsa\":\"key\"}",
             address);
    return text;
}

/* 1 connected, 0 refused, -1 other. */
static int tryConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
    /* Saved before close(), which may change errno. */
    int err = errno;
    close(fd);
    if (rc == 0) {
        return 1;
    }
    /* Only a refusal shows that nobody listens on the port; any other error is kept apart so that
       it does not pass for a closed port. */
    return err == ECONNREFUSED ? 0 : -1;
}

/* Waits until connecting to the port is refused. */
static int waitRefused(int port, int ms) {
    long long end = nowMs() + ms;
    /* Both 1 and -1 keep the loop going, so an unrelated socket error cannot end the wait with
       success. */
    while (tryConnect(port) != 0) {
        if (nowMs() > end) {
            return 0;
        }
        pause1ms();
    }
    return 1;
}

/* ---- recorded agent events ---------------------------------------------- */

#define MAX_EVENTS 64
/* One callback's arguments with the thread that delivered them. The text is copied, cut to 255
   characters if longer, so the checks do not depend on how long the callback's pointer stays
   valid. */
struct Event {
    int agentId;
    int code;
    char json[256];
    char thread[32];
    pthread_t tid;
};
static struct Event g_events[MAX_EVENTS];
/* Counts events beyond MAX_EVENTS too, although those are not stored, so a reader must bound its
   index by both values. */
static atomic_int g_event_count;

/* The slot is chosen by a load and claimed only by the later increment, so this works for one
   caller at a time; two at once would write the same slot. scenarioEvent checks that its
   deliveries share one thread. */
static void recordEvent(int agentId, int code, const char *json) {
    int i = atomic_load(&g_event_count);
    if (i < MAX_EVENTS) {
        g_events[i].agentId = agentId;
        g_events[i].code = code;
        snprintf(g_events[i].json, sizeof g_events[i].json, "%s", json ? json : "(null)");
        pthread_getname_np(pthread_self(), g_events[i].thread, sizeof g_events[i].thread);
        g_events[i].tid = pthread_self();
    }
    /* Raised only after the slot is filled: a thread that sees the count at n may read the first n
       slots, up to MAX_EVENTS. */
    atomic_fetch_add(&g_event_count, 1);
}

/* Only the agents' start events: their cloud calls fail here (no cloud
 * server), and the failure and link events they post come at any time. */
static void recordStartEvent(int agentId, int code, const char *json) {
    if (code == 0) {
        recordEvent(agentId, code, json);
    }
}

/* Calls that reached the callback registered without a manager; checkStrayIgnored expects none. */
static atomic_int g_stray_count;
static void strayCallback(int agentId, int code, const char *json) {
    (void)agentId;
    (void)code;
    (void)json;
    atomic_fetch_add(&g_stray_count, 1);
}

/* Gives the registration calls a non-null function; being called has no effect on any check. */
static void qosCallback(const char *eventId, const char *json) {
    (void)eventId;
    (void)json;
}

/* ---- scenarios ----------------------------------------------------------- */

/* Every export without a manager: -1, 0 for the link type, nothing for the
 * void ones; null arguments included. */
static void checkNoManager(void) {
    /* The text is well formed, so the -1 comes from the absent manager and not from parsing. */
    CHECK_EQ(sdk_start_agent(agentText("abc")), -1);
    CHECK_EQ(sdk_start_agent(NULL), -1);
    CHECK_EQ(sdk_start_agentP2P(1, "{}"), -1);
    CHECK_EQ(sdk_start_agentP2P(1, NULL), -1);
    CHECK_EQ(sdk_stop_agent(1), -1);
    CHECK_EQ(sdk_stop_agent(-1), -1);
    CHECK_EQ(sdk_set_token(1, "t", "k"), -1);
    CHECK_EQ(sdk_set_token(1, NULL, "k"), -1);
    CHECK_EQ(sdk_set_token(1, "t", NULL), -1);
    CHECK_EQ(sdk_get_agent_port(1), -1);
    CHECK_EQ(sdk_get_pg_agent_port(1), -1);
    CHECK_EQ(sdk_get_link_type(1), 0);
    CHECK_EQ(sdk_get_link_type(0), 0);
    /* The void calls have no result to compare; here they only have to return. */
    sdk_set_local_ip("192.168.1.2");
    sdk_set_local_ip(NULL);
    sdk_on_network_change(1);
    sdk_on_status_change(1);
    sdk_register_agent_event_callback(strayCallback);
    sdk_register_agent_event_callback(NULL);
    sdk_register_qos_upload_callback(qosCallback);
    sdk_register_qos_upload_callback(NULL);
    /* Unlike the calls that take an agent id, this one is expected to succeed without a manager.
       Only the null host is refused. */
    CHECK_EQ(sdk_updateServerHost("cloud.example:8443", 8443), 0);
    CHECK_EQ(sdk_updateServerHost(NULL, 1), -1);
    char version[32];
    sdk_version(version, sizeof version);
    CHECK(strcmp(version, "V2.3.6-2026080718") == 0);
}

/* A registration made without a manager never takes effect. */
static void checkStrayIgnored(void) {
    /* scenarioAfterRelease may already have recorded events of its first manager, so the count
       starts again. */
    atomic_store(&g_event_count, 0);
    CHECK_EQ(initOk(), 0);
    /* Started before any callback is registered on this manager, so a stray registration that had
       survived could receive this agent's events. */
    int first = sdk_start_agent(agentText("stray1"));
    CHECK(first >= 1);
    CHECK_EQ(sdk_stop_agent(first), 0);
    sdk_register_agent_event_callback(recordEvent);
    int second = sdk_start_agent(agentText("stray2"));
    CHECK(second > first);
    long long end = nowMs() + 10000;
    int seen = 0;
    /* Searches for the second agent's id instead of waiting for a count, since an event of the
       first agent would also raise the count. Gives up after 10 s. */
    while (!seen && nowMs() < end) {
        int n = atomic_load(&g_event_count);
        for (int i = 0; i < n && i < MAX_EVENTS; ++i) {
            seen |= g_events[i].agentId == second;
        }
        pause1ms();
    }
    CHECK(seen);
    /* Checked last, once events are known to be delivered; earlier, a zero would prove little. */
    CHECK_EQ(atomic_load(&g_stray_count), 0);
}

static int scenarioBeforeInit(void) {
    checkNoManager();
    CHECK_EQ(sdk_release(), 0);
    CHECK_EQ(sdk_release(), 0);
    CHECK_EQ(sdk_init(NULL), -1);
    /* A failed sdk_init still leaves a manager behind, as scenarioRetryAfterFailedInit shows, so
       it is released to give checkStrayIgnored a fresh start. */
    CHECK_EQ(sdk_release(), 0);
    checkStrayIgnored();
    return 0;
}

static int scenarioAfterRelease(void) {
    CHECK_EQ(initOk(), 0);
    sdk_register_agent_event_callback(recordEvent);
    int id = sdk_start_agent(agentText("after"));
    CHECK(id >= 1);
    CHECK_EQ(sdk_release(), 0);
    checkNoManager();
    /* The id was valid under the released manager and must be unknown now. */
    CHECK_EQ(sdk_get_agent_port(id), -1);
    CHECK_EQ(sdk_release(), 0);
    checkStrayIgnored();
    return 0;
}

static int scenarioVersion(void) {
    static const char kVersion[] = "V2.3.6-2026080718";
    /* The version has 17 characters and needs 18 bytes with its terminator: 64 leaves room, 18
       fits exactly, 17 and 5 cut the text, 1 holds only the terminator, and 0 and -1 must write
       nothing. */
    const int sizes[] = {64, 18, 17, 5, 1, 0, -1};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        char buf[80];
        /* The fill character does not occur in the version, so any byte written outside the
           expected range shows up. */
        memset(buf, '#', sizeof buf);
        int size = sizes[i];
        sdk_version(buf + 8, size);
        /* The canary before the buffer is never touched. */
        for (int j = 0; j < 8; ++j) {
            CHECK(buf[j] == '#');
        }
        if (size <= 0) {
            for (int j = 8; j < (int)sizeof buf; ++j) {
                CHECK(buf[j] == '#');
            }
            continue;
        }
        /* Characters expected before the terminator: size 64 or 18 gives 17, size 17 gives 16,
           size 5 gives 4 and size 1 gives 0. */
        int written = size - 1 < 17 ? size - 1 : 17;
        CHECK(memcmp(buf + 8, kVersion, (size_t)written) == 0);
        CHECK_EQ(buf[8 + written], '\0');
        /* Nothing after the terminator may change, not even inside the given size, so padding the
           rest with zeros would fail. Only the first changed byte is reported. */
        for (int j = 8 + written + 1; j < (int)sizeof buf; ++j) {
            if (buf[j] != '#') {
                fprintf(stderr, "size %d: byte %d written\n", size, j - 8);
                ++g_failures;
                break;
            }
        }
    }
    /* A null buffer must be tolerated with a positive size as well; a crash here would reach the
       parent as a signal. */
    sdk_version(NULL, 18);
    sdk_version(NULL, 0);
    return 0;
}

/* The initialisation table: each text on a fresh manager. */
static int scenarioInitTable(void) {
    char logs[300];
    snprintf(logs, sizeof logs, "%s/logs", g_dir);
    struct Row {
        const char *text;
        int result;
    } rows[64];
    int n = 0;
    /* Each row points into its own buffer, so the texts stay valid until the loop below. The table
       fills all 32 buffers although rows has space for 64: a further row needs a larger buf. */
    static char buf[32][1024];
    const char *cloud = "\"cloudServer\":{\"serverHost\":\"127.0.0.1:443\",\"serverPort\":443}";
/* The text is a printf format, so a literal percent sign must be doubled. The expected result
   comes first. */
#define ROW(res, ...)                                                                                        \
    do {                                                                                                     \
        snprintf(buf[n], sizeof buf[n], __VA_ARGS__);                                                        \
        rows[n].text = buf[n];                                                                               \
        rows[n].result = res;                                                                                \
        ++n;                                                                                                 \
    } while (0)
    ROW(-1, "not json");
    ROW(-1, "%s", "");
    ROW(-1, "[1,2,3]");
    ROW(-1, "7");
    ROW(-1, "\"text\"");
    ROW(-1, "null");
    ROW(-1, "{%s}", cloud);                                      /* no logPath */
    ROW(-1, "{\"logPath\":7,%s}", cloud);                        /* logPath not text */
    ROW(-1, "{\"logPath\":[\"%s\"],%s}", logs, cloud);           /* logPath an array */
    ROW(-1, "{\"logPath\":\"%s\"}", logs);                       /* no cloudServer */
    ROW(-1, "{\"logPath\":\"%s\",\"cloudServer\":\"x\"}", logs); /* not an object */
    ROW(-1, "{\"logPath\":\"%s\",\"cloudServer\":{\"serverHost\":1,\"serverPort\":443}}", logs);
    ROW(-1, "{\"logPath\":\"%s\",\"cloudServer\":{\"serverHost\":\"h\",\"serverPort\":\"443\"}}", logs);
    ROW(-1, "{\"logPath\":\"%s\",\"cloudServer\":{\"serverHost\":\"h\",\"serverPort\":4.5}}", logs);
    ROW(-1, "{\"logPath\":\"%s\",\"cloudServer\":{\"serverHost\":\"h\"}}", logs);
    ROW(0, "{\"logPath\":\"%s\",%s}", logs, cloud);
    ROW(0, "{\"logPath\":\"file://%s\",%s}", logs, cloud);
    /* Both comment styles are accepted around otherwise plain JSON. */
    ROW(0, "// comment\n{\"logPath\":\"%s\",/* here */ %s}", logs, cloud);
    /* From here to the sslDir number, optional members with odd values or the wrong type must not
       make the initialisation fail, unlike the required members above. */
    ROW(0, "{\"logPath\":\"%s\",\"logLev\":9,%s}", logs, cloud);
    ROW(0, "{\"logPath\":\"%s\",\"logLev\":-1,%s}", logs, cloud);
    ROW(0, "{\"logPath\":\"%s\",\"logLev\":\"2\",%s}", logs, cloud);
    ROW(0, "{\"logPath\":\"%s\",\"uploadPeriod\":1.5,\"logConsole\":\"yes\",%s}", logs, cloud);
    ROW(0, "{\"logPath\":\"%s\",\"uploadPeriod\":[],\"logMaxSize\":{},\"logMaxCount\":\"3\",%s}", logs,
        cloud);
    ROW(0, "{\"logPath\":\"%s\",\"logMaxDelay\":true,\"sslDir\":5,%s}", logs, cloud);
    /* Four backslashes in the source become two in the JSON text and a single one in the parsed
       path. */
    ROW(0, "{\"logPath\":\"%s\",\"sslDir\":\"file://%s\\\\ssl\\\\dir\",%s}", logs, g_dir, cloud);
    ROW(0, "{\"logPath\":\"/proc/zv-no-such/logs\",%s}", cloud); /* log folder cannot be made */
    ROW(0, "{\"logPath\":\"%s\",\"sslDir\":\"/proc/zv-no-such\",%s}", logs, cloud);
    ROW(0,
        "{\"logPath\":\"%s\",%s,\"accountIdKey\":\"00112233445566778899aabbccddeeff\","
        "\"peerKey\":\"0123456789abcdef\",\"defaultStunHost\":\"stun.example.com\","
        "\"relayTunnelDomain\":\"relay.example.com\"}",
        logs, cloud);
    /* These four optional members are strict: a malformed value fails the whole initialisation,
       while the row above shows accepted values for the same members. */
    ROW(-1, "{\"logPath\":\"%s\",%s,\"accountIdKey\":\"0011\"}", logs, cloud);
    ROW(-1, "{\"logPath\":\"%s\",%s,\"peerKey\":16}", logs, cloud);
    ROW(-1, "{\"logPath\":\"%s\",%s,\"defaultStunHost\":\"a b\"}", logs, cloud);
    ROW(-1, "{\"logPath\":\"%s\",%s,\"relayTunnelDomain\":\"-bad-.example\"}", logs, cloud);
#undef ROW
    for (int i = 0; i < n; ++i) {
        /* Compared by hand instead of with CHECK_EQ so that the message shows which text failed. */
        int result = sdk_init(rows[i].text);
        if (result != rows[i].result) {
            fprintf(stderr, "sdk_init(%s) == %d, expected %d\n", rows[i].text, result, rows[i].result);
            ++g_failures;
        }
        /* Needed after every row, failed ones included: once a manager is initialised, sdk_init
           returns 0 without reading its text, and later rows would test nothing. */
        CHECK_EQ(sdk_release(), 0);
    }
    return 0;
}

/* A failed initialisation leaves a manager that the next sdk_init
 * initialises again; after a successful one sdk_init does not read. */
static int scenarioRetryAfterFailedInit(void) {
    CHECK_EQ(sdk_init("{\"logPath\":1}"), -1);
    CHECK_EQ(sdk_get_link_type(1), -1); /* a manager exists: unknown id */
    CHECK_EQ(sdk_init(NULL), -1);
    CHECK_EQ(sdk_init(initText(NULL)), 0);
    CHECK_EQ(sdk_init("not json"), 0);
    CHECK_EQ(sdk_init(NULL), 0);
    int id = sdk_start_agent(agentText("retry"));
    CHECK(id >= 1);
    /* A working port shows that the manager is usable after the failed attempts, not just reported
       as initialised. */
    CHECK(sdk_get_agent_port(id) > 0);
    return 0;
}

static int scenarioIds(void) {
    CHECK_EQ(initOk(), 0);
    CHECK_EQ(sdk_start_agent(agentText("nasone")), 1);
    CHECK_EQ(sdk_start_agent(agentText("nastwo")), 2);
    CHECK_EQ(sdk_stop_agent(1), 0);
    /* The address was used before, but its agent has been stopped, so it gets a new id; 1 is not
       given out again. */
    CHECK_EQ(sdk_start_agent(agentText("nasone")), 3);
    CHECK_EQ(sdk_get_agent_port(1), -1);
    CHECK(sdk_get_agent_port(2) > 0);
    CHECK(sdk_get_agent_port(3) > 0);
    /* Refused texts use no id. */
    CHECK_EQ(sdk_start_agent("{\"address\":\"x\"}"), -1);
    CHECK_EQ(sdk_start_agent("[]"), -1);
    CHECK_EQ(
        sdk_start_agent("{\"address\":\"x\",\"nasToken\":\"t\",\"publicRsa\":\"k\",\"p2pAgent\":\"yes\"}"),
        -1);
    /* The last id given was 3, so 4 shows that the three refused texts in between used none. */
    CHECK_EQ(sdk_start_agent(agentText("nasthree")), 4);
    return 0;
}

static int scenarioDuplicateAddress(void) {
    CHECK_EQ(initOk(), 0);
    int id = sdk_start_agent(agentText("192.168.1.20:5000"));
    CHECK(id >= 1);
    /* The address alone decides: the existing id comes back although the token and key differ. */
    CHECK_EQ(
        sdk_start_agent("{\"address\":\"192.168.1.20:5000\",\"nasToken\":\"other\",\"publicRsa\":\"k\"}"),
        id);
    /* Another port makes another address. Getting id + 1 also shows that the repeated start used
       up no id. */
    CHECK_EQ(sdk_start_agent(agentText("192.168.1.20:5001")), id + 1);
    return 0;
}

static int scenarioStopTwice(void) {
    CHECK_EQ(initOk(), 0);
    int id = sdk_start_agent(agentText("stoptwice"));
    CHECK(id >= 1);
    CHECK_EQ(sdk_stop_agent(id), 0);
    CHECK_EQ(sdk_stop_agent(id), -1);
    CHECK_EQ(sdk_stop_agent(99), -1);
    /* With a manager, an unknown id gives -1; without one, the same call gives 0, as
       checkNoManager expects. */
    CHECK_EQ(sdk_get_link_type(id), -1);
    return 0;
}

/* A running agent's calls, with their null arguments. */
static int scenarioAgentCalls(void) {
    CHECK_EQ(initOk(), 0);
    int id = sdk_start_agent(agentText("calls"));
    CHECK(id >= 1);
    CHECK_EQ(sdk_get_link_type(id), 0);
    /* 0 for a running agent here, as against -1 for an unknown id below. */
    CHECK_EQ(sdk_get_pg_agent_port(id), 0);
    /* Text that is not JSON is accepted at this point; only a null pointer or an unknown id is
       refused. */
    CHECK_EQ(sdk_start_agentP2P(id, "anything"), 0);
    CHECK_EQ(sdk_start_agentP2P(id, NULL), -1);
    CHECK_EQ(sdk_start_agentP2P(id + 1, "{}"), -1);
    CHECK_EQ(sdk_set_token(id, "newtoken", "newkey"), 0);
    CHECK_EQ(sdk_set_token(id, NULL, "k"), -1);
    CHECK_EQ(sdk_set_token(id, "t", NULL), -1);
    CHECK_EQ(sdk_set_token(id + 1, "t", "k"), -1);
    CHECK_EQ(sdk_start_agent(NULL), -1);
    CHECK_EQ(sdk_get_link_type(id + 1), -1);
    CHECK_EQ(sdk_get_agent_port(id + 1), -1);
    CHECK_EQ(sdk_get_pg_agent_port(id + 1), -1);
    sdk_set_local_ip("10.0.0.2");
    sdk_set_local_ip(NULL);
    sdk_on_network_change(2);
    sdk_on_status_change(1);
    sdk_on_status_change(0);
    sdk_register_qos_upload_callback(qosCallback);
    sdk_register_qos_upload_callback(NULL);
    CHECK_EQ(sdk_updateServerHost(NULL, 1), -1);
    CHECK_EQ(sdk_updateServerHost("cloud.example", 443), 0);
    /* The manager is already initialised, so even a null text is not looked at. */
    CHECK_EQ(sdk_init(NULL), 0);
    return 0;
}

static int scenarioPort(void) {
    CHECK_EQ(initOk(), 0);
    int id = sdk_start_agent(agentText("portone"));
    int port = sdk_get_agent_port(id);
    CHECK(port > 0 && port < 65536);
    CHECK_EQ(tryConnect(port), 1);
    CHECK_EQ(sdk_stop_agent(id), 0);
    /* Polls instead of trying once, which allows the listener to close shortly after
       sdk_stop_agent has returned. */
    CHECK(waitRefused(port, 10000));

    /* The second half closes the port through sdk_release alone, with the agent still running. */
    int other = sdk_start_agent(agentText("porttwo"));
    int otherPort = sdk_get_agent_port(other);
    CHECK(otherPort > 0);
    CHECK_EQ(tryConnect(otherPort), 1);
    CHECK_EQ(sdk_release(), 0);
    CHECK(waitRefused(otherPort, 10000));
    return 0;
}

static int scenarioEvent(void) {
    CHECK_EQ(initOk(), 0);
    sdk_register_agent_event_callback(recordStartEvent);
    int id = sdk_start_agent(agentText("eventone"));
    CHECK(waitAtLeast(&g_event_count, 1, 10000));
    /* A second agent's event follows the first in posting order: a second
     * copy of the first would have come before it. */
    int second = sdk_start_agent(agentText("eventtwo"));
    CHECK(waitAtLeast(&g_event_count, 2, 10000));
    CHECK_EQ(atomic_load(&g_event_count), 2);
    CHECK_EQ(g_events[0].agentId, id);
    CHECK_EQ(g_events[1].agentId, second);
    for (int i = 0; i < 2; ++i) {
        CHECK_EQ(g_events[i].code, 0);
        CHECK(strcmp(g_events[i].json, "{\"msg\":\"success\"}\n") == 0);
        /* Linux keeps at most 15 characters of a thread name, and the compared text is exactly
           that long, so a longer name would appear cut to this. */
        CHECK(strncmp(g_events[i].thread, "event poller ex", 15) == 0);
        /* Events must not be delivered on the thread that called the SDK, and both must come from
           the same one. */
        CHECK(!pthread_equal(g_events[i].tid, pthread_self()));
        CHECK(pthread_equal(g_events[i].tid, g_events[0].tid));
    }
    return 0;
}

/* ---- callbacks that call back in, and release during a delivery --------- */

static atomic_int g_inside;
/* Set as the last act of slowCallback, so finding it at 1 after sdk_release proves that the
   release waited. */
static atomic_int g_finished;
static atomic_int g_release_go;

static void slowCallback(int agentId, int code, const char *json) {
    (void)agentId;
    (void)code;
    (void)json;
    atomic_store(&g_inside, 1);
    /* Stay inside until the main thread is in sdk_release, and a little
     * longer, so that release must wait for this delivery to end. */
    waitAtLeast(&g_release_go, 1, 10000);
    /* 100 ms, which also covers the gap between releaseSoon raising the flag and the main thread
       actually entering sdk_release. */
    struct timespec ts = {0, 100 * 1000000};
    nanosleep(&ts, NULL);
    atomic_store(&g_finished, 1);
}

/* Only raises the flag; the release itself runs on the main thread. A second thread is used so
   that the flag goes up around the time the main thread enters the call. */
static void *releaseSoon(void *arg) {
    (void)arg;
    atomic_store(&g_release_go, 1);
    return NULL;
}

static int scenarioNoCallbackAfterRelease(void) {
    CHECK_EQ(initOk(), 0);
    sdk_register_agent_event_callback(slowCallback);
    sdk_start_agent(agentText("slow"));
    /* Without this wait the release could come before the delivery had begun, and the scenario
       would not test an overlap. */
    CHECK(waitAtLeast(&g_inside, 1, 10000));
    pthread_t thread;
    pthread_create(&thread, NULL, releaseSoon, NULL);
    CHECK_EQ(sdk_release(), 0);
    /* The delivery in progress has ended before release returned. */
    CHECK_EQ(atomic_load(&g_finished), 1);
    pthread_join(thread, NULL);

    /* A new manager: events posted before release never reach the old
     * callback, and the new registration counts. */
    atomic_store(&g_event_count, 0);
    CHECK_EQ(initOk(), 0);
    sdk_register_agent_event_callback(recordEvent);
    int id = sdk_start_agent(agentText("slow2"));
    CHECK(id >= 1);
    CHECK(waitAtLeast(&g_event_count, 1, 10000));
    return 0;
}

/* Exports called from inside the event callback, release included. */
static atomic_int g_reentrant_step;
/* Raised at the very end of the second step, after the release, so the main thread does not go on
   while the callback is still making its calls. */
static atomic_int g_reentrant_done;
/* Written in the first step and compared in the second, both inside the callback. */
static int g_reentrant_nested;

static void reentrantCallback(int agentId, int code, const char *json) {
    (void)json;
    if (code != 0) {
        return; /* failure and link events of the agents' cloud calls */
    }
    /* Counts start events only: step 0 belongs to the outer agent, step 1 to the nested one
       started from within step 0. Later ones do nothing. */
    int step = atomic_fetch_add(&g_reentrant_step, 1);
    if (step == 0) {
        CHECK(sdk_get_agent_port(agentId) > 0);
        CHECK_EQ(sdk_get_link_type(agentId), 0);
        CHECK_EQ(sdk_set_token(agentId, "t2", "k2"), 0);
        sdk_on_network_change(1);
        /* Registers the same function again while it is running, so the nested agent's event still
           arrives here. */
        sdk_register_agent_event_callback(reentrantCallback);
        g_reentrant_nested = sdk_start_agent(agentText("nested"));
        CHECK(g_reentrant_nested > agentId);
    } else if (step == 1) {
        CHECK_EQ(agentId, g_reentrant_nested);
        CHECK_EQ(sdk_stop_agent(agentId), 0);
        /* Must return although a delivery is in progress: waiting for that delivery, as the
           release in scenarioNoCallbackAfterRelease does, would mean waiting for itself. */
        CHECK_EQ(sdk_release(), 0);
        CHECK_EQ(sdk_get_agent_port(agentId), -1);
        atomic_store(&g_reentrant_done, 1);
    }
}

static int scenarioReentrant(void) {
    CHECK_EQ(initOk(), 0);
    sdk_register_agent_event_callback(reentrantCallback);
    CHECK(sdk_start_agent(agentText("outer")) >= 1);
    CHECK(waitAtLeast(&g_reentrant_done, 1, 10000));
    /* The callback has released the manager, so a start from the main thread is refused, and the
       release that follows has nothing left to do but still returns 0. */
    CHECK_EQ(sdk_start_agent(agentText("late")), -1);
    CHECK_EQ(sdk_release(), 0);
    /* Initialise again from scratch after a release made inside a callback. */
    CHECK_EQ(initOk(), 0);
    CHECK(sdk_start_agent(agentText("again")) >= 1);
    return 0;
}

/* Every string argument may be freed as soon as the call returns. */
static char *copyOf(const char *text) {
    /* The extra byte takes the terminator along. The caller owns the copy and ends it with
       scrubAndFree. */
    size_t len = strlen(text) + 1;
    char *copy = malloc(len);
    memcpy(copy, text, len);
    return copy;
}

/* Takes ownership and writes into the text, so it must be given a copyOf result, not a literal or
   a static buffer. */
static void scrubAndFree(char *text) {
    memset(text, 'x', strlen(text));
    free(text);
}

static int scenarioStringsFreed(void) {
    /* initText returns a static buffer, which cannot be freed, hence the copy on the heap. */
    char *config = copyOf(initText(NULL));
    CHECK_EQ(sdk_init(config), 0);
    scrubAndFree(config);
    sdk_register_agent_event_callback(recordEvent);

    /* The agent below asks this host for its NAS: a loopback one. */
    char *host = copyOf("127.0.0.1:8443");
    CHECK_EQ(sdk_updateServerHost(host, 8443), 0);
    scrubAndFree(host);

    char *agent = copyOf(agentText("freed"));
    int id = sdk_start_agent(agent);
    scrubAndFree(agent);
    CHECK(id >= 1);

    char *p2p = copyOf("{\"p2p\":1}");
    CHECK_EQ(sdk_start_agentP2P(id, p2p), 0);
    scrubAndFree(p2p);

    char *token = copyOf("token-text");
    char *key = copyOf("key-text");
    CHECK_EQ(sdk_set_token(id, token, key), 0);
    scrubAndFree(token);
    scrubAndFree(key);

    char *ip = copyOf("192.168.3.4");
    sdk_set_local_ip(ip);
    scrubAndFree(ip);

    /* The same address, given in freed-and-reused memory, still matches. */
    char *again = copyOf(agentText("freed"));
    /* Getting the same id back shows that addresses are compared by content against what the
       library keeps itself. */
    CHECK_EQ(sdk_start_agent(again), id);
    scrubAndFree(again);
    CHECK(waitAtLeast(&g_event_count, 1, 10000));
    return 0;
}

/* name is the command-line argument. main ignores the value run returns: g_failures decides the
   outcome. */
struct Scenario {
    const char *name;
    int (*run)(void);
};

/* A new scenario needs an entry here; both --list and the lookup read this table. */
static const struct Scenario kScenarios[] = {
    {"before_init", scenarioBeforeInit},
    {"after_release", scenarioAfterRelease},
    {"version", scenarioVersion},
    {"init_table", scenarioInitTable},
    {"retry_after_failed_init", scenarioRetryAfterFailedInit},
    {"ids", scenarioIds},
    {"duplicate_address", scenarioDuplicateAddress},
    {"stop_twice", scenarioStopTwice},
    {"agent_calls", scenarioAgentCalls},
    {"port", scenarioPort},
    {"event", scenarioEvent},
    {"no_callback_after_release", scenarioNoCallbackAfterRelease},
    {"reentrant", scenarioReentrant},
    {"strings_freed", scenarioStringsFreed},
};

/* The exit status is 0 for success, 1 for failed checks or a crash, and 2 for wrong usage or a
   failed setup. */
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCENARIO | --list\n", argv[0]);
        return 2;
    }
    size_t count = sizeof kScenarios / sizeof kScenarios[0];
    if (strcmp(argv[1], "--list") == 0) {
        for (size_t i = 0; i < count; ++i) {
            printf("%s\n", kScenarios[i].name);
        }
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(argv[1], kScenarios[i].name) == 0) {
            makeTempDir();
            /* The scenario runs in a child: the SDK's log writer may still
             * write (and so recreate a log file) until its process has ended,
             * and a crash must not leave the folder either. */
            fflush(NULL);
            /* stdio was flushed just before, since otherwise output still buffered would be copied
               into the child and printed twice. */
            pid_t child = fork();
            if (child < 0) {
                perror("fork");
                removeTempDir();
                return 2;
            }
            if (child == 0) {
                kScenarios[i].run();
                /* Releases whatever the scenario left running, so scenarios need not end with a
                   release of their own; a repeated one is harmless. */
                sdk_release();
                if (g_failures) {
                    fprintf(stderr, "%s: %d check(s) failed\n", argv[1], g_failures);
                    exit(1);
                }
                printf("%s: ok\n", argv[1]);
                exit(0); /* exit handlers run: the leak checker of sanitizer builds */
            }
            int status = 0;
            /* Tries again when a signal interrupts the wait. Giving up then would leave status at
               0, which reads as success. */
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            removeTempDir();
            /* A crash has no exit code, so it is turned into a failure here, after the folder has
               been removed. */
            if (WIFSIGNALED(status)) {
                fprintf(stderr, "%s: ended by signal %d\n", argv[1], WTERMSIG(status));
                return 1;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
    fprintf(stderr, "unknown scenario %s\n", argv[1]);
    return 2;
}
