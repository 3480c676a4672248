/* A C program over the installed SDK: the version, an initialisation that
 * fails, one that works with a log folder of its own, and the release.
 *
 *   cc sdk_consumer.c $(pkg-config --cflags --libs zvagentsdk) -o sdk_consumer
 *   ./sdk_consumer [LOG_FOLDER]
 *
 * Without LOG_FOLDER the SDK logs into a new folder under $TMPDIR (or /tmp),
 * which is kept for reading and named on the last line. Prints one line per
 * call and exits 0 when each call gave what it should. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>

#include "zvagentsdk.h"

int main(int argc, char **argv) {
    int failures = 0;

    char version[64] = {0};
    sdk_version(version, (int)sizeof version);
    printf("sdk_version: %s\n", version);
    failures += version[0] != 'V';

    /* Not JSON: -1. The SDK stays in place until sdk_release, which a host
     * calls before it initialises again. */
    int rc = sdk_init("not json");
    printf("sdk_init(bad text): %d\n", rc);
    failures += rc != -1;
    sdk_release();

    char logs[512];
    if (argc > 1) {
        snprintf(logs, sizeof logs, "%s", argv[1]);
    } else {
        const char *base = getenv("TMPDIR");
        snprintf(logs, sizeof logs, "%s/zvconsumer-XXXXXX", base && *base ? base : "/tmp");
        if (!mkdtemp(logs)) {
            perror("mkdtemp");
            return 2;
        }
    }
    /* The two required keys: the log folder (made when missing) and the
     * cloud server, which initialisation only records. The folder's name is
     * put into JSON as it is: keep quotes and backslashes out of it. */
    char config[1024];
    snprintf(config, sizeof config,
             "{\"logPath\":\"%s\",\"cloudServer\":{\"serverHost\":\"127.0.0.1\",\"serverPort\":443}}", logs);
    rc = sdk_init(config);
    printf("sdk_init(minimal): %d\n", rc);
    failures += rc != 0;

    rc = sdk_release();
    printf("sdk_release: %d\n", rc);
    failures += rc != 0;

    /* The SDK writes its log lines from a thread of its own, until the
     * process ends: the folder is left for the caller. */
    printf("sdk_consumer: %s, logs in %s\n", failures ? "FAILED" : "ok", logs);
    return failures ? 1 : 0;
}
