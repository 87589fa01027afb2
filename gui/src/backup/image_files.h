// What the folder and volume image commands share: what they say of an image
// they wrote, and their progress events.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "main/dispatcher.h"
#include "main/progress.h"

namespace kibrax::gui {

// The size of the written image file; 0 when it cannot be read.
uint64_t image_size_on_disk(const std::string& path);
// The history title of a made image: "imagem de SOURCE  ->  OUT  (SIZE)".
std::string made_image_title(const std::string& source, const std::string& out, uint64_t on_disk);

// The progress events of an image, volume or restore job: throttled as
// job_progress throttles them, except that the last payload offered always
// reaches the page, when the job ends (finish, or the destructor), if the
// throttle held it back; so the page's bar ends on the job's final numbers.
// Safe to offer from several threads.
class JobProgressEvents {
public:
    JobProgressEvents(AppHandle& app, std::string event, std::chrono::milliseconds gap);
    ~JobProgressEvents();
    JobProgressEvents(const JobProgressEvents&) = delete;
    JobProgressEvents& operator=(const JobProgressEvents&) = delete;

    void offer(const nlohmann::ordered_json& payload);
    void finish();

private:
    AppHandle& app_;
    std::string event_;
    ProgressEmitter emitter_;
    std::mutex mutex_;
    std::optional<std::string> held_;
};

}  // namespace kibrax::gui
