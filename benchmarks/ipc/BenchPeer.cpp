// The far end of the channel benchmarks, in a process of its own.
//
//   corvane_ipc_bench_peer channel <id>      runner: echoes every request until "quit"
//   corvane_ipc_bench_peer baseline <name>   bare shared-memory ping-pong (two futex words)
//   corvane_ipc_bench_peer wake <name>       stamps the time it woke on an event, then acks
//   corvane_ipc_bench_peer bare-wake <name>  the same on a bare futex word (the baseline)
//
// Each prints "ready" once it waits for the first message.

#include <cstdio>
#include <ctime>
#include <string>

#include <QByteArray>
#include <QString>

#include "BareChannel.h"
#include "Component/Service/MLService/CorvaneIPC/CorvaneSharedMemory_win.h"
#include "Foundation/Platform/NamedEvent.h"

namespace {

void say(const char *word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

int channel(const QString &id)
{
    corvane::CorvaneIPCServer server;
    if (!server.create(id)) {
        say("failed");
        return 1;
    }
    say("ready");
    for (;;) {
        QByteArray request;
        if (!server.waitForRequest(request, -1)) {
            continue;
        }
        if (request == "quit") {
            return 0;
        }
        server.sendResponse(request);
    }
}

int baseline(const std::string &name)
{
    BareChannel bare(name, false);
    if (!bare.isValid()) {
        say("failed");
        return 1;
    }
    say("ready");
    char message[BareChannel::kCapacity];
    for (;;) {
        const uint32_t size = bare.receive(BareChannel::kRequest, message);
        if (size == 0) {
            return 0;  // an empty message ends the run
        }
        bare.send(BareChannel::kResponse, message, size);
    }
}

int wake(const std::string &name)
{
    int error = 0;
    auto go = platform::NamedEvent::open(name + "_go", &error);
    auto ack = platform::NamedEvent::open(name + "_ack", &error);
    BareChannel stamp(name, false);
    if (!go || !ack || !stamp.isValid()) {
        say("failed");
        return 1;
    }
    say("ready");
    for (;;) {
        go->wait(platform::NamedEvent::kInfinite);
        const int64_t woke = BareChannel::monotonicNs();
        if (stamp.shared()->stopRequested) {
            return 0;
        }
        stamp.shared()->stampNs = woke;
        ack->set();
    }
}

int bareWake(const std::string &name)
{
    BareChannel bare(name, false);
    if (!bare.isValid()) {
        say("failed");
        return 1;
    }
    say("ready");
    char message[BareChannel::kCapacity];
    for (;;) {
        const uint32_t size = bare.receive(BareChannel::kRequest, message);
        bare.shared()->stampNs = BareChannel::monotonicNs();
        if (size == 0) {
            return 0;
        }
        bare.send(BareChannel::kResponse, message, size);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "channel") {
        return channel(QString::fromUtf8(argv[2]));
    }
    if (mode == "baseline") {
        return baseline(argv[2]);
    }
    if (mode == "bare-wake") {
        return bareWake(argv[2]);
    }
    if (mode == "wake") {
        return wake(argv[2]);
    }
    return 2;
}
