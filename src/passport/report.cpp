/*
 * Builds the report page as one string, from the local history and, when a path is given, a
 * passport loaded from disk. render_report_html reads both, sums the counters, then appends head,
 * header, counters, cards and footer in page order; history_card and passport_card write into that
 * same string. Text from the history, the passport, the request and the environment passes through
 * html_escape once, either when its variable is made or where it is appended, so check which
 * applies before moving a value. write_report stores the finished page and touches the disk only
 * after rendering has succeeded.
 */
#include "passport/report.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/history.h"
#include "passport/builder.h"
#include "passport/passport.h"
#include "passport/winget_list.h"
#include "passport/winget_plan.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/machine_queries.h"
#include "platform/winpath.h"
#include "update/endpoints.h"
#include "update/update_check.h"
#include "util/clock.h"
#include "util/format.h"
#include "util/text.h"

namespace kibrax::passport {
namespace {

// Alternative names for one count in an entry's detail. detail_count takes the first usable one,
// so an entry holding both "files" and "files_copied" is counted once, by "files".
constexpr const char* kFilesKeys[3] = {"files", "arquivos", "files_copied"};
constexpr const char* kBytesKeys[3] = {"bytes", "tamanho", "bytes_copied"};

// Appended as it stands, never used as a format string, because fmt would read the CSS braces as
// fields. The class names must match those written by the cards and the page below. In print, a
// table may split across pages but a row may not.
constexpr std::string_view kStyle = R"css(:root{--bg:#f6f8fb;--surface:#ffffff;--ink:#0f172a;--muted:#475569;--border:#e2e8f0;--accent:#2563eb;--accent-soft:#eff6ff;--ok-bg:#dcfce7;--ok-ink:#166534;--fail-bg:#fee2e2;--fail-ink:#991b1b;--warn-bg:#fef3c7;--warn-ink:#92400e}
*{box-sizing:border-box}
body{margin:0;padding:28px 20px 44px;font-family:system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;color:var(--ink);background:var(--bg);line-height:1.5}
.page{max-width:1020px;margin:0 auto}
.header{background:var(--surface);border:1px solid var(--border);border-radius:14px;padding:24px 28px;margin-bottom:18px;box-shadow:0 2px 8px rgba(15,23,42,0.04)}
.header-top{display:flex;flex-wrap:wrap;justify-content:space-between;align-items:flex-start;gap:12px}
.brand{font-size:13px;font-weight:700;letter-spacing:0.04em;text-transform:uppercase;color:var(--accent)}
.powered{font-size:12px;color:var(--muted);margin-left:8px;font-weight:500;text-transform:none;letter-spacing:normal}
h1{margin:4px 0 10px;font-size:26px;line-height:1.2}
.trust-badge{display:inline-flex;align-items:center;gap:6px;padding:6px 12px;border-radius:999px;background:var(--accent-soft);color:var(--accent);font-size:12px;font-weight:600;border:1px solid #bfdbfe}
.meta{display:flex;flex-wrap:wrap;gap:16px;margin-top:14px;padding-top:12px;border-top:1px solid var(--border);font-size:13px;color:var(--muted)}
.meta strong{color:var(--ink);font-weight:600}
.kpis{display:grid;grid-template-columns:repeat(auto-fit,minmax(190px,1fr));gap:12px;margin-bottom:18px}
.kpi{background:var(--surface);border:1px solid var(--border);border-radius:12px;padding:16px 18px}
.kpi-label{font-size:12px;color:var(--muted);text-transform:uppercase;letter-spacing:0.04em;font-weight:600}
.kpi-value{font-size:26px;font-weight:700;margin-top:4px;color:var(--ink)}
.kpi-sub{font-size:12px;color:var(--muted);margin-top:2px}
.card{background:var(--surface);border:1px solid var(--border);border-radius:14px;padding:20px 24px;margin-bottom:18px}
.card h2{margin:0 0 12px;font-size:18px}
.muted{color:var(--muted);font-size:13px}
table{width:100%;border-collapse:collapse;font-size:13px}
th,td{text-align:left;padding:10px;border-bottom:1px solid var(--border);vertical-align:top}
th{font-size:11px;text-transform:uppercase;letter-spacing:0.05em;color:var(--muted);background:#f8fafc}
tr:last-child td{border-bottom:none}
.badge{display:inline-block;padding:2px 8px;border-radius:999px;font-size:11px;font-weight:700;white-space:nowrap}
.badge-ok{background:var(--ok-bg);color:var(--ok-ink)}
.badge-fail{background:var(--fail-bg);color:var(--fail-ink)}
.badge-warn{background:var(--warn-bg);color:var(--warn-ink)}
code{font-family:ui-monospace,SFMono-Regular,Consolas,"Cascadia Mono",monospace;font-size:12px;background:#f1f5f9;padding:2px 5px;border-radius:5px;word-break:break-all}
pre{background:#0f172a;color:#e2e8f0;padding:14px 16px;border-radius:10px;overflow-x:auto;font-size:12px;line-height:1.55}
.footer{margin-top:24px;padding-top:14px;border-top:1px solid var(--border);display:flex;flex-wrap:wrap;justify-content:space-between;gap:10px;font-size:12px;color:var(--muted)}
.footer a{color:var(--accent);text-decoration:none;font-weight:600}
.footer a:hover{text-decoration:underline}
@media print{
@page{size:A4;margin:14mm}
body{background:#ffffff;padding:0;-webkit-print-color-adjust:exact;print-color-adjust:exact}
.header,.kpi,.card{box-shadow:none;break-inside:avoid}
table{break-inside:auto}
tr{break-inside:avoid}
pre{background:#f8fafc;color:#0f172a;border:1px solid var(--border);white-space:pre-wrap}
})css";

// Text of white space alone counts as absent, so a blank title, brand, path or note takes its
// fallback.
bool present(const std::optional<std::string>& s) { return s.has_value() && !is_blank(*s); }

// Stops at the maximum instead of wrapping, since counts in the history may be any 64-bit value.
// With a = max - 1 and b = 5, b exceeds the remaining room of 1 and the result is max; the
// subtraction itself cannot wrap.
uint64_t add_saturating(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Appends one complete section. The empty case closes the section itself before returning, and
// each row must keep five cells to line up with the five headings.
void history_card(std::string& h, const std::vector<Entry>& entries) {
    h += "<section class=\"card\">\n<h2>Histórico de Operações</h2>\n";
    if (entries.empty()) {
        h += "<p class=\"muted\">Nenhuma operação registrada no histórico local até o momento.</p>\n</section>\n";
        return;
    }
    h += "<table>\n<thead><tr><th>Data (UTC)</th><th>Tipo</th><th>Operação</th><th>Status</th>"
         "<th>Journal de Desfazer</th></tr></thead>\n<tbody>\n";
    for (const auto& e : entries) {
        h += fmt::format("<tr><td style=\"white-space:nowrap\">{}</td><td style=\"white-space:nowrap\">{}</td><td>{}</td>",
                         html_escape(format_utc_minutes(e.ts)), html_escape(history_kind_label(e.kind)), html_escape(e.title));
        h += e.ok ? "<td><span class=\"badge badge-ok\">OK</span></td>"
                  : "<td><span class=\"badge badge-fail\">Falhou</span></td>";
        h += e.undo.has_value() ? fmt::format("<td><code>{}</code></td>", html_escape(e.undo->journal))
                                : std::string("<td>—</td>");
        h += "</tr>\n";
    }
    h += "</tbody>\n</table>\n</section>\n";
}

// Lists only the programs that cannot be moved, each with a reason and a way to reinstall it. The
// movable figure comes from the passport's stored counts, while the other two are counted from its
// program list, so they need not add up in a file edited by hand.
void passport_card(std::string& h, const Passport& p) {
    size_t fixed = 0;
    for (const auto& x : p.programs) fixed += x.movable ? 0 : 1;
    h += "<section class=\"card\">\n<h2>Passaporte do PC &amp; Reinstalação via winget</h2>\n";
    h += fmt::format("<p class=\"muted\">Origem: <strong>{}</strong> ({}) · {} · {} programa(s) listados, {} "
                     "migrável(is), {} não migrável(is).</p>\n",
                     html_escape(p.host), html_escape(p.user), html_escape(p.os), p.programs.size(), p.counts.movable,
                     fixed);
    // Also taken when the program list is empty, which passport_load accepts as long as the
    // installed count is not 0.
    if (fixed == 0) {
        h += "<p class=\"muted\">Todos os programas listados no passaporte são migráveis.</p>\n</section>\n";
        return;
    }
    h += "<table>\n<thead><tr><th>Programa não migrável</th><th>Motivo</th><th>Comando winget</th></tr></thead>\n"
         "<tbody>\n";
    std::string commands;
    for (const auto& x : p.programs) {
        if (x.movable) continue;
        h += "<tr><td><strong>" + html_escape(x.name) + "</strong>";
        if (x.version.has_value()) h += " <span class=\"muted\">" + html_escape(*x.version) + "</span>";
        h += "</td><td>";
        h += present(x.note) ? html_escape(*x.note) : std::string("Requer reinstalação limpa no PC novo");
        h += "</td><td>";
        // A passport is outside input: only an id winget could take becomes a command.
        std::string id = x.winget_id.has_value() ? std::string(trim_unicode(*x.winget_id)) : std::string();
        // The trimmed id is both what is tested and what goes into the command. A program without
        // an id goes through the same test as empty text.
        if (is_valid_winget_id(id)) {
            std::string cmd = winget_install_command(id);
            h += "<code>" + html_escape(cmd) + "</code>";
            // commands stays unescaped until it is written to the block below the table; escaping
            // it here as well would show entities in the text to be copied. The separator goes
            // before each command but the first, so no blank line appears at either end.
            if (!commands.empty()) commands += '\n';
            commands += cmd;
        } else {
            h += "<span class=\"badge badge-warn\">Instalação manual</span>";
        }
        h += "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";
    if (!commands.empty())
        h += "<p class=\"muted\" style=\"margin-top:14px\">Comandos rápidos para reinstalar todos os itens com winget "
             "no PC novo:</p>\n<pre>" + html_escape(commands) + "</pre>\n";
    h += "</section>\n";
}

}  // namespace

// Escapes quotes too, so the result fits in an attribute as well as in text. Working byte by byte
// keeps UTF-8 intact, because the bytes of a multibyte character never equal these ASCII ones. It
// must run once per value: R&D grows from 3 to 7 characters, and a second pass would escape the
// new ampersand again.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A key holding a negative number, a fraction or a string is passed over and the next one tried:
// "files" = -1 with "arquivos" = 7 gives 7. A stored 0 is a valid answer and ends the search.
uint64_t detail_count(const nlohmann::json& detail, const char* const (&keys)[3]) {
    if (!detail.is_object()) return 0;
    for (const char* k : keys) {
        auto it = detail.find(k);
        if (it == detail.end()) continue;
        // Unsigned goes first because is_number_integer is true for unsigned values too, and
        // reading one above the int64_t range as signed would turn it negative and lose it.
        if (it->is_number_unsigned()) return it->get<uint64_t>();
        if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    }
    return 0;
}

Result<std::string> render_report_html(const ReportRequest& request) {
    const std::vector<Entry> entries = history_read(request.history_limit);
    std::optional<Passport> passport;
    // A passport that cannot be loaded ends the rendering here with its own error, before any of
    // the page is built.
    if (present(request.passport_path)) passport = KX_TRY(passport_load(*request.passport_path));

    const std::string machine = platform::env_text("COMPUTERNAME").value_or("PC");
    const std::string user = platform::env_text("USERNAME").value_or("usuario");
    const std::string system = platform::windows_name().value_or("Windows");
    const std::string when = format_utc_minutes(unix_now());
    const std::string version = html_escape(update::kOwnVersion);

    const bool custom_brand = present(request.brand);
    // version, brand and title hold escaped text from here on and are appended as they are.
    // machine, user, system and when are still raw and get escaped where the header uses them.
    const std::string brand = custom_brand ? html_escape(trim_unicode(*request.brand)) : "Kibrax v" + version;
    const std::string title = present(request.title) ? html_escape(trim_unicode(*request.title))
                                                     : std::string("Relatório Pós-Migração");

    uint64_t ok = 0, with_undo = 0, files = 0, bytes = 0;
    // Failed entries add their files and bytes as well, since the sums do not look at ok.
    for (const auto& e : entries) {
        ok += e.ok ? 1 : 0;
        with_undo += e.undo.has_value() ? 1 : 0;
        files = add_saturating(files, detail_count(e.detail, kFilesKeys));
        bytes = add_saturating(bytes, detail_count(e.detail, kBytesKeys));
    }
    // Cannot wrap: ok grows by at most 1 per entry.
    const uint64_t failed = entries.size() - ok;

    std::string h;
    h.reserve(16 * 1024);
    h += "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    h += "<title>" + title + " — " + brand + "</title>\n<style>\n";
    h += kStyle;
    h += "\n</style>\n</head>\n<body>\n<div class=\"page\">\n";

    h += "<header class=\"header\">\n<div class=\"header-top\">\n<div>\n<div class=\"brand\">" + brand;
    if (custom_brand) h += "<span class=\"powered\">· gerado com Kibrax v" + version + "</span>";
    h += "</div>\n<h1>" + title + "</h1>\n</div>\n";
    h += "<div class=\"trust-badge\">0 bytes na nuvem · SHA-256 verificado · Tudo com Desfazer</div>\n</div>\n";
    h += fmt::format("<div class=\"meta\"><span><strong>Gerado em:</strong> {}</span><span><strong>Máquina:</strong> "
                     "{}</span><span><strong>Usuário:</strong> {}</span><span><strong>Sistema:</strong> {}</span></div>\n",
                     html_escape(when), html_escape(machine), html_escape(user), html_escape(system));
    h += "</header>\n";

    // Appends straight to h, so the order of the calls is the order on the page. It escapes
    // nothing: callers pass fixed text, numbers or text already escaped.
    auto kpi = [&](std::string_view label, const std::string& value, const std::string& sub) {
        h += fmt::format("<div class=\"kpi\"><div class=\"kpi-label\">{}</div><div class=\"kpi-value\">{}</div>"
                         "<div class=\"kpi-sub\">{}</div></div>\n",
                         label, value, sub);
    };
    h += "<section class=\"kpis\">\n";
    kpi("Operações", std::to_string(entries.size()), "registradas neste relatório");
    kpi("Sucesso / Falha", fmt::format("{} / {}", ok, failed),
        failed == 0 ? "sem falhas registradas" : "verifique as falhas na tabela abaixo");
    kpi("Com Desfazer", std::to_string(with_undo), "journals de rollback ativos");
    kpi("Volume Registrado", html_escape(format_bytes(bytes)), fmt::format("{} arquivo(s) movidos/salvos", files));
    h += "</section>\n";

    history_card(h, entries);
    if (passport.has_value()) passport_card(h, *passport);

    h += "<footer class=\"footer\">\n<div>Gerado localmente pelo Kibrax v" + version +
         " (Fradmil). Nenhum dado foi enviado para a internet.</div>\n";
    h += "<div><a href=\"" + update::site_root_url() + "\" target=\"_blank\" rel=\"noopener\">Documentação</a> · <a href=\"" +
         update::support_url() + "\" target=\"_blank\" rel=\"noopener\">Suporte</a></div>\n</footer>\n";
    h += "</div>\n</body>\n</html>\n";
    return h;
}

// Rendering comes first so that a passport error leaves no new folder and no changed report
// behind. A path with no parent, such as a bare file name, skips the folder step.
Result<std::string> write_report(const ReportRequest& request, std::string_view path) {
    const std::string page = KX_TRY(render_report_html(request));
    const std::string folder = winpath::parent(path);
    if (!folder.empty()) KX_TRY_CTX(fs::create_dirs(folder), "criar pasta do relatório {}", folder);
    KX_TRY_CTX(fs::write_file_atomic(path, page), "gravar relatório em {}", path);
    return std::string(path);
}

}  // namespace kibrax::passport
