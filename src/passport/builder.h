// The passport of the PC Kibrax runs on. Only reads: programs, one winget
// list run, drives, product keys and the environment.
#pragma once

#include <string>

#include "passport/passport.h"
#include "passport/winget_list.h"

namespace kibrax::passport {

inline constexpr std::string_view kPassportFileName = "kibrax-passaporte.json";

// This PC's identifier: a digest of the machine's own id (its registry's
// MachineGuid, on the host /etc/machine-id), the same on every call.
std::string machine_identity();

// The package table of one "winget list --accept-source-agreements" run:
// empty when winget cannot start, or fails without printing anything.
std::vector<WingetEntry> winget_list_here();

// Never fails: every source that cannot be read gives its fallback.
Passport passport_build();

// USERPROFILE (or "C:\") \Documents\kibrax-passaporte.json when that folder
// exists, else the file directly in the profile folder.
std::string default_passport_path();

}  // namespace kibrax::passport
