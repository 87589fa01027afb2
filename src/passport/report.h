// The HTML migration report: one self-contained page (inline styles, no
// script, font or image) of the history log and, optionally, the programs of
// an old PC's passport that must be installed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace kibrax::passport {

struct ReportRequest {
    std::optional<std::string> title;          // blank: "Relatório Pós-Migração"
    std::optional<std::string> brand;          // blank: "Kibrax v{version}"
    std::optional<std::string> passport_path;  // blank: no passport card
    uint64_t history_limit = 0;                // 0: every entry
};

// The whole page; fails only when the passport cannot be loaded.
Result<std::string> render_report_html(const ReportRequest& request);
// Renders, then writes path beside itself and renames it over (creating the
// missing folders). Errors: the passport's load errors, "criar pasta do
// relatório {}", "gravar relatório em {}". Answers path.
Result<std::string> write_report(const ReportRequest& request, std::string_view path);

std::string html_escape(std::string_view text);
// The first of the three keys whose member of detail is a non-negative
// integer; 0 when none is.
uint64_t detail_count(const nlohmann::json& detail, const char* const (&keys)[3]);

}  // namespace kibrax::passport
