// Stops a thread just before its n-th pthread_mutex_lock call from now, until the test lets it
// go: the way to force an interleaving between two mutexes that the library takes one after
// the other. Works through interposition, so only in a binary that links LockGate.cpp, and
// never under a sanitizer (which intercepts the same function).
#pragma once

namespace alsrel {

class LockGate {
public:
    // A gate for the calling thread: it stops before its `nth` lock call after this one.
    static LockGate* armHere(int nth);
    // Whether the armed thread has come to the gate and waits there.
    bool reached() const;
    // Lets the thread through; it is not stopped again.
    void open();
    // Takes back the calling thread's gate if it has not been reached, as when the call it
    // was meant for took fewer locks.
    static void disarmHere();

private:
    LockGate() = default;
};

}  // namespace alsrel
