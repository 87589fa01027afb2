/*
 * Works out the data folder from the environment on each call and builds the journal and history
 * paths on it; only journal_dir touches the disk.
 */
#include "history/data_dir.h"

#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace kibrax {

std::string data_dir() {
    if (auto v = platform::env_text_not_blank("KIBRAX_DATA_DIR"); v.has_value()) return *v;
    auto local = platform::env_text("LOCALAPPDATA");
    if (!local.has_value()) return ".\\Kibrax";
    // Set but empty differs from unset: the path has no leading dot.
    if (local->empty()) return "Kibrax";
    return winpath::join(*local, "Kibrax");
}

Result<std::string> journal_dir() {
    const std::string dir = winpath::join(data_dir(), "journal");
    KX_TRY_CTX(fs::create_dirs(dir), "criar {}", dir);
    return dir;
}

std::string history_path() { return winpath::join(data_dir(), "history.jsonl"); }

}  // namespace kibrax
