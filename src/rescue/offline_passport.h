// What can be done with a dead PC's disk once scanned: its passport, and a
// verified copy of one of its folders to this PC.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "passport/passport.h"
#include "rescue/offline_scan.h"
#include "transfer/copy_tree.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::rescue {

// "offline-" and 12 hexadecimal digits of the disk's MachineGuid, so the
// same disk under another letter keeps its id; of the root text when the
// disk has none.
std::string offline_machine_id(const OfflineScan& scan);

std::vector<passport::Program> offline_programs_to_passport(const std::vector<OfflineProgram>& programs);

// Builds the disk's passport and writes it to out. A scan without programs
// is refused before anything is written ("... nenhum programa ..."), since
// such a passport could not be opened later. A failed write: "gravar
// passaporte offline em {}" over the write's error.
Result<passport::Passport> offline_passport(const OfflineScan& scan, std::string_view out);

// The folder a rescue copy of src lands in: dst, then the names of src's
// parent and of src itself, taken after "." and ".." steps are resolved, so
// the target never leaves dst.
std::string rescue_target(std::string_view src, std::string_view dst);

// A verified, resuming, overwriting copy that never touches the source. Every
// confirmed file is read from the source a second time: one whose two reads
// differ (or whose second read fails) is listed in failed and errors as
// unreadable and is not counted as verified; its copy stays.
Result<transfer::TransferStats> rescue_copy_folder(std::string_view src, std::string_view dst,
                                                   StopToken stop,
                                                   const transfer::ProgressFn& progress);

}  // namespace kibrax::rescue
