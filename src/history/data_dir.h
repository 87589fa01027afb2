// The data folder: where Kibrax keeps its history log and its journals.
#pragma once

#include <string>

#include "util/error.h"

namespace kibrax {

// KIBRAX_DATA_DIR when it is not blank (used untrimmed), else "Kibrax" under
// LOCALAPPDATA (".\Kibrax" when that is unset). Computed on every call;
// nothing is created.
std::string data_dir();
// The folder "journal" of the data folder, created with its parents.
// Fails with "criar {}".
Result<std::string> journal_dir();
// data_dir() joined with "history.jsonl".
std::string history_path();

}  // namespace kibrax
