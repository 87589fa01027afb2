#include "history/data_dir.h"

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax {

std::string data_dir() {
    if (auto v = platform::env("KIBRAX_DATA_DIR"); v.has_value() && is_valid_utf8(*v) && !is_blank(*v))
        return *v;
    auto local = platform::env("LOCALAPPDATA");
    if (!local.has_value() || !is_valid_utf8(*local)) return ".\\Kibrax";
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
