#pragma once

#include <csignal>

namespace platform {

// SIGTERM, SIGINT and SIGHUP turned from an immediate end into a request. A process that holds
// what would outlive it (named shared memory) catches them once it holds such things, releases
// them in its normal flow when one arrives, and then ends by that very signal, so whoever waits
// for it sees the same exit status as without catching.
//
// A second signal while the first is still being acted on (a long request finishing, say) is
// someone who will not wait, as with Ctrl-C pressed twice: it ends the process at once, by that
// second signal, after the forced-end action has run. Only a crash being handled outranks it
// (holdForCrash): the crash then ends the process.
//
// Process-wide; the functions are meant for the main thread. The signals may arrive on any
// thread: the handler only records the first signal and writes to a pipe.
class TerminationSignals
{
public:
    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

    // What must not outlive a forced end (names that would be left behind). Runs in the signal
    // handler, on whichever thread took the second signal, while any other thread may hold any
    // lock: it must be async-signal-safe.
    using ForcedEndAction = void (*)();
    // Replaces the forced-end action; null: none. Callable at any time.
    static void setForcedEndAction(ForcedEndAction action);

    // From now on each of the signals that is not ignored is caught: recorded and made
    // readable on fd(), instead of ending the process. A signal this process ignores stays
    // ignored. False, with nothing changed, when the OS refuses a step. Calling it while
    // catching changes nothing.
    static bool catchSignals();

    // Readable once a signal has been caught; -1 while not catching.
    static int fd();

    // The first signal caught; 0 when none has been. Later ones do not replace it: they end the
    // process.
    static int caught();

    // Stops catching (the dispositions from before catchSignals() return; a signal arriving
    // later acts as it did before), then, when a signal was caught, ends the process by it:
    // default action, unblocked on this thread, raised. Returns only when none was caught.
    static void endByCaughtSignal();

    // For the crash handler, from its signal handler (async-signal-safe): a crash is being
    // handled. Until releaseCrashHold() termination signals end nothing, a second one and
    // endByCaughtSignal() included: the crash's handling ends the process, and its dump and
    // report must not be lost to a sender who does not wait. False, with nothing changed,
    // when the process is already ending by a termination signal.
    static bool holdForCrash();
    // The crash was handled without ending the process: the signals act as before it. A second
    // signal that came meanwhile is not acted on; the first stays recorded.
    static void releaseCrashHold();

    // Forgets a caught signal. For tests that catch in their own process.
    static void clearCaught();
};

}  // namespace platform
