// How many runs wait for a lock on a file: the blocked requests the kernel
// lists for its inode, so a test can wait for "blocked on the lock" as a state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kibrax::testing {

inline int lock_waiters(ino_t inode) {
    std::ifstream locks("/proc/locks");
    std::string line;
    int waiting = 0;
    while (std::getline(locks, line)) {
        if (line.find("->") == std::string::npos) continue;
        // "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END"
        std::istringstream fields(line);
        std::string field;
        while (fields >> field) {
            const size_t last = field.rfind(':');
            if (last == std::string::npos || last == field.size() - 1 || field.find(':') == last) continue;
            if (field.substr(last + 1) == std::to_string(static_cast<uint64_t>(inode))) ++waiting;
        }
    }
    return waiting;
}

}  // namespace kibrax::testing
