// While a program's own module starts, Ctrl-C and SIGTERM are only noted, so that none lands in
// a frame nothing of the program guards; the program's entry point gives them back and ends the
// program when one came.
#pragma once

namespace qh7::startup {

// Takes SIGINT over where it would raise the interpreter's KeyboardInterrupt (a handler function
// is in place) and SIGTERM where it would end the process (its default action); an ignored one
// stays ignored. Only on the process's main thread, once: false when nothing was taken over then
// (another thread, or already deferring).
bool defer_signals();
// Whether the signals are deferred now.
bool deferring();
// A signal that came meanwhile by another way (the interpreter raised a pending Ctrl-C): noted as
// the one that came, unless one came first.
void note(int sig);
// The handlers that were there before come back; the signal noted meanwhile (0: none), cleared.
int end_deferral();

}  // namespace qh7::startup
