// The numbers of a transfer, as the page receives them in its events and
// answers (fields in the order the records declare them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kibrax::net {

struct ReceiveStats {
    uint64_t files = 0;      // files received completely
    uint64_t bytes = 0;      // file-data bytes taken in, also of files that did not complete
    uint64_t dirs = 0;       // folders made by MKDIR
    bool encrypted = false;  // once any connection passed the handshake
    std::vector<std::string> refused;  // relative paths refused as unsafe, as received
    std::vector<std::string> errors;   // failed accepts and connections (outermost message)
    // Handshakes refused for a wrong pairing code; at the limit the run ends.
    uint64_t pairing_refused = 0;
};

struct SendStats {
    uint64_t files = 0;      // files sent and confirmed
    uint64_t bytes = 0;      // file bytes handed to the channel
    uint64_t dirs = 0;       // folders confirmed
    uint64_t skipped = 0;    // files that could not be opened
    uint64_t resumed = 0;    // files the receiver already held identically
    bool encrypted = true;
    std::vector<std::string> mismatched;  // slash paths whose digest differed at the receiver
    std::vector<std::string> errors;      // per-file problems and an unfinished verification
    bool cancelled = false;
    double seconds = 0;      // filled in only in the final result
    // Files sent in full whose digest the receiver never confirmed (the run
    // ended early, or the receiver went away during the verification pass).
    std::vector<std::string> unverified;
};

}  // namespace kibrax::net
