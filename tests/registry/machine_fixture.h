// A bare machine folder made current for one test: only its elevation and an
// empty registry. The previous machine comes back when it goes.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/faults.h"
#include "platform/machine.h"
#include "platform/registry_store.h"
#include "temp_dir.h"

namespace kibrax::platform::reg::testing {

class BareMachine {
public:
    explicit BareMachine(bool elevated = false) : dir_("machine") {
        std::ofstream(dir_.path() + "/machine.json") << (elevated ? R"({"elevated": true})" : "{}");
        if (!use_machine(dir_.path()).has_value()) throw std::runtime_error("use_machine failed");
    }
    BareMachine(const BareMachine&) = delete;
    BareMachine& operator=(const BareMachine&) = delete;
    ~BareMachine() {
        clear_faults();
        (void)use_machine("");
    }
    const std::string& folder() const { return dir_.path(); }
    std::string registry_file() const { return current_store().dir() + "/registry.json"; }

private:
    TempDir dir_;
};

}  // namespace kibrax::platform::reg::testing
