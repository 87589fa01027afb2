// Reading command arguments from the page's argument object: one reader per
// argument kind, each failing with the rejection text the page sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace kibrax::gui {

// The argument `req` of move_plan and move_run.
struct MoveRequest {
    std::vector<std::string> selection;
    std::string to;
    bool verify = true;
    bool delete_source = false;
    bool fix_configs = true;
    std::optional<std::string> from;
    bool resume = false;
    bool create_junction = false;
};

// One element of the argument `requests` of app_icons.
struct IconRequest {
    std::optional<std::string> icon;
    std::optional<std::string> root;
    std::string name;
};

// How a JSON value is named inside "invalid type: {}, expected {}":
// `string "x"`, `integer `5``, `floating point `1.5``, `boolean `true``,
// `null`, `sequence`, `map`.
std::string describe_unexpected(const nlohmann::json& value);
// A text in double quotes with the escapes of the original runtime's debug
// form (\", \\, \n, \u{1b}).
std::string debug_quoted(const std::string& s);

// The arguments of one page call. Every reader fails with
// "invalid args `KEY` for command `NAME`: DETAIL"; a key absent from the
// object (or an argument value that is not an object) reads as absent.
class Args {
public:
    Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

    std::string_view command() const { return command_; }

    Result<std::string> text(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<uint64_t> unsigned64(std::string_view key) const;
    Result<uint16_t> unsigned16(std::string_view key) const;
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_unsigned(std::string_view key) const;
    Result<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view key) const;
    Result<MoveRequest> move_request(std::string_view key) const;
    Result<std::vector<IconRequest>> icon_requests(std::string_view key) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    template <class T, class Read>
    Result<T> required(std::string_view key, Read read) const;
    std::unexpected<Error> reject(std::string_view key, const std::string& detail) const;

    std::string_view command_;
    const nlohmann::json& object_;
};

}  // namespace kibrax::gui
