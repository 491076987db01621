// StopSignals: how kestrawl-vad stops early and still reports what it heard. SIGINT (Ctrl-C) and
// SIGTERM ask it to stop reading; the input being read then ends where it is, the node ends the
// stream (closing a segment still open), the output for what was heard is written whole, and the
// program exits 128 + the signal (130, 143).
//
// Main idea: the handlers only record the signal and write one byte to a pipe (both
// async-signal-safe). The readers wait for their input and for that pipe together (poll), so a
// read blocked on a silent live stream wakes at once, whichever thread the kernel chose for the
// signal. Each handler resets itself: a second Ctrl-C while the program finishes ends it at once.
// requestStop() stops the same way from the program itself (standard output closed under it).
//
// Threads: install() on the main thread before any other thread starts; the rest from any thread
// or from a signal handler.
#pragma once

namespace kestrawl::tools::stop_signals {

// Installs the handlers for SIGINT and SIGTERM and creates the wake-up pipe. Throws
// std::system_error when the pipe cannot be made.
void install();

// Whether a stop was asked for; the signal (or the code passed to requestStop), 0 when none.
bool requested();
int signal();

// A descriptor that turns readable once a stop is asked for; -1 before install().
int wakeFd();

// Asks for a stop as a signal would; the first request wins.
void requestStop(int signal);

}  // namespace kestrawl::tools::stop_signals
