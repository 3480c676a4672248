// The agent host's request handling: JSON requests one per line in, replies
// and events out, each as one compact JSON line followed by an empty line.
//
// Standard output carries the replies and the statistics ("qos") events,
// standard error the ready message and the agent events. Each stream has its
// own mutex, held for the one write of a whole message, so the SDK's
// callbacks (on its own threads) and the reader thread never interleave
// inside a line. The request handlers run on the reader thread only.
#pragma once

#include <json/value.h>

#include <string_view>

namespace agenthost {

// SDK state: 0 not yet initialised, 1 initialised, 2 released.
enum SdkState { kSdkNotInitialised = 0, kSdkInitialised = 1, kSdkReleased = 2 };

// Where the protocol lines go (default 1 and 2). Call before any output.
void setOutputFds(int outFd, int errFd);

// The reader thread's body: writes the ready message, then handles the lines
// read from inFd until "sdk_exit", end of input, a failed write on the output
// stream, or requestStop().
void runStdinLoop(int inFd);

// Asks the input loop to end. A reader blocked in its read is not woken by
// this: the caller interrupts it with a signal whose handler is installed
// without SA_RESTART, again while readerInRead() holds, until the loop ends.
// Safe to call from any thread.
void requestStop();
bool readerInRead();
// Readable once a write on the output stream failed.
int outputClosedFd();

// One request line (without its line feed): parsed, executed, answered.
void handleLine(std::string_view line);
// The answer to a line that was longer than a request may be.
void handleTooLongLine();

void dispatchCommand(const Json::Value &request);
void handleSdkInit(const Json::Value &request);
void handleSdkRelease();

// The callbacks handed to the SDK; safe to call from any thread.
void onAgentEvent(int agentId, int eventCode, const char *param);
void onQosUpload(const char *id, const char *param);

// Write one message to standard error / standard output; false when the
// write failed. Safe to call from any thread.
bool writeErrorLine(const Json::Value &message);
bool writeOutputLine(const Json::Value &message);

int sdkState();
// True once "sdk_exit" was read.
bool exitRequested();
// True once a write on the output stream failed (the client went away).
bool outputClosed();

} // namespace agenthost
