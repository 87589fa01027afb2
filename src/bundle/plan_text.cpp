// Plan texts for the page.
#include "bundle/plan_text.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/walk.h"
#include "util/format.h"

namespace kibrax::bundle {

namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the item's type and an alternative that none of them accepts fails to compile.
template <class... F>
struct Visit : F... {
    using F::operator()...;
};

// Gives the variant inside the item by reference, so the pointers tree_size takes from it point
// into the caller's item.
const Item::variant& base(const Item& item) { return item; }

}  // namespace

std::string plan_summary(const Plan& plan) {
    size_t items = 0;
    // Items are summed over the apps: two apps with 3 and 1 items and no plan warnings give "2
    // app(s), 4 item(s), 0 warning(s)".
    for (const PlannedApp& app : plan.apps) items += app.items.size();
    return fmt::format("{} app(s), {} item(s), {} warning(s)", plan.apps.size(), items, plan.warnings.size());
}

std::string plan_item_line(const Item& item) {
    return std::visit(Visit{
                          [](const TreeItem& i) { return fmt::format("dir  {}  ->  {}", i.src, i.dest); },
                          [](const FileItem& i) { return fmt::format("file {}  ->  {}", i.src, i.dest); },
                          [](const RegTreeItem& i) { return fmt::format("reg  {}\\{}", i.hive, i.path); },
                          [](const ServiceItem& i) { return fmt::format("svc  {}", i.name); },
                      },
                      base(item));
}

TreeSize tree_size(const Item& item) {
    if (const auto* file = std::get_if<FileItem>(&base(item))) {
        Result<fs::Stat> st = fs::stat_follow(file->src);
        // A missing or unreadable source counts as (0, 0), so a caller cannot tell it from one
        // that holds nothing.
        if (!st.has_value() || st->kind != fs::Kind::File) return {};
        return {1, st->size};
    }
    const auto* tree = std::get_if<TreeItem>(&base(item));
    if (tree == nullptr) return {};
    Result<fs::Stat> st = fs::stat_follow(tree->src);
    if (!st.has_value()) return {};
    if (st->kind == fs::Kind::File) return {1, st->size};
    TreeSize size;
    fs::WalkOptions options;
    options.include_root = false;
    (void)fs::walk(tree->src, options, [&](const fs::WalkEntry& e) {
        // Folders and links add nothing, while entries of kind Other count like files.
        if (e.kind == fs::Kind::File || e.kind == fs::Kind::Other) {
            ++size.files;
            size.bytes += e.size;
        }
        return true;
    });
    // The walk's own result is dropped, so if it fails this returns what was counted up to then.
    return size;
}

std::string plan_report(const Plan& plan, bool with_sizes) {
    std::string out = fmt::format("plan from {} ({} / {}) - {}\n", plan.source.host, plan.source.user,
                                  plan.source.os.value_or("?"), plan_summary(plan));
    for (const PlannedApp& app : plan.apps) {
        std::string sizes;
        // The disk is read only when sizes are asked for; otherwise sizes stays empty and the
        // heading ends after the architecture.
        if (with_sizes) {
            TreeSize total;
            for (const Item& item : app.items) {
                TreeSize s = tree_size(item);
                // The items' sizes are simply added, so a file covered by two items of an app
                // counts twice.
                total.files += s.files;
                total.bytes += s.bytes;
            }
            sizes = fmt::format(" - {} file(s), {}", total.files, format_bytes(total.bytes));
        }
        // A missing version leaves two spaces before the bracket, as in "App  (x64)".
        out += fmt::format("\n{} {} ({}){}\n", app.name, app.version.value_or(""), app.arch, sizes);
        // The id is padded to 12 columns to line up the item texts; a longer id is not cut and
        // pushes its line to the right.
        for (const Item& item : app.items) out += fmt::format("   {:<12} {}\n", item_id(item), plan_item_line(item));
        for (const std::string& e : app.evidence) out += fmt::format("   evidence: {}\n", e);
        for (const std::string& n : app.notes) out += fmt::format("   note: {}\n", n);
    }
    if (!plan.warnings.empty()) {
        out += "\nwarnings:\n";
        for (const std::string& w : plan.warnings) out += fmt::format("  - {}\n", w);
    }
    return out;
}

}  // namespace kibrax::bundle
