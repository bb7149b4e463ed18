#pragma once
// The idle exit: the process ends `interval()` seconds after start-up or after its last
// connection closed, whichever is later, when no connection is open then. The count of
// open connections and the pending timer live on the main queue.
namespace KelvraHelper::Idle {

/// 30 seconds, or $KELVRA_HELPER_IDLE_SECONDS when set to a positive number (tests).
double interval();

/// Re-arms the one-shot timer. Runs on the main queue (or on the main thread before it
/// serves the queue).
void schedule();
/// A connection was accepted: counted, and the timer disarmed. Any thread.
void began();
/// An accepted connection ended: counted out; the last one re-arms the timer. Any thread.
void ended();

}  // namespace KelvraHelper::Idle
