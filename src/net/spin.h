// A short busy wait before a blocking one. On a machine with idle cores,
// a thread that is about to be handed work (a reply on its way, the next
// frame to write) gets it sooner by spinning a few microseconds than by
// sleeping and being woken.
#pragma once

#include <chrono>

namespace kibrax::net {

// A short pause between two looks, so a spin makes fewer system calls and
// leaves the core's other thread room.
void cpu_relax();

// Whether the machine has cores to spare for a spin: the threads ready to
// run leave a core free beyond one for the peer. Looked up at most every
// few tens of milliseconds for the whole process; where it can't be read,
// spinning is allowed.
bool cores_to_spare();

// Spins until done() holds or `most` has passed; done()'s last answer.
// Nothing is spun when the machine has no core to spare.
template <typename Done>
bool spin_until(Done done, std::chrono::microseconds most) {
    if (done()) return true;
    if (!cores_to_spare()) return false;
    const auto end = std::chrono::steady_clock::now() + most;
    for (;;) {
        cpu_relax();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

}  // namespace kibrax::net
