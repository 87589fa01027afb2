#include "backup/image_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/frame.h"

#include "platform/fs.h"
#include "util/format.h"

namespace kibrax::gui {

uint64_t image_size_on_disk(const std::string& path) {
    auto st = fs::stat_follow(path);
    return st.has_value() ? st->size : 0;
}

std::string made_image_title(const std::string& source, const std::string& out, uint64_t on_disk) {
    return fmt::format("imagem de {}  ->  {}  ({})", source, out, format_bytes(on_disk));
}

JobProgressEvents::JobProgressEvents(AppHandle& app, std::string event, std::chrono::milliseconds gap)
    : app_(app), event_(event), emitter_(job_progress(app, std::move(event), gap)) {}

JobProgressEvents::~JobProgressEvents() { finish(); }

void JobProgressEvents::offer(const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mutex_);
    if (emitter_.offer_text(text))
        held_.reset();
    else
        held_ = std::move(text);
}

void JobProgressEvents::finish() {
    std::lock_guard lock(mutex_);
    if (!held_.has_value()) return;
    app_.emit(event_, *held_);
    held_.reset();
}

}  // namespace kibrax::gui
