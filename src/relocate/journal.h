// The move journal: the undo record of one program move, a pretty JSON file
// written before the first change and completed when the move ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::relocate {

// A registry string value that names the old folder.
struct RegRef {
    std::string hive;  // "HKLM" or "HKCU"
    std::string path;
    std::string name;  // "" for a key's default value
    std::string view;  // "x64" or "x86"
    std::string old_value;
    std::string new_value;

    static constexpr auto json_record() {
        using namespace json;
        return record("RegRef", field("hive", &RegRef::hive), field("path", &RegRef::path),
                      field("name", &RegRef::name), field("view", &RegRef::view),
                      field("old", &RegRef::old_value), field("new", &RegRef::new_value));
    }
};

struct ShortcutRef {
    std::string lnk;
    std::string old_target;
    std::string new_target;

    static constexpr auto json_record() {
        using namespace json;
        return record("ShortcutRef", field("lnk", &ShortcutRef::lnk),
                      field("old_target", &ShortcutRef::old_target),
                      field("new_target", &ShortcutRef::new_target));
    }
};

struct LinkRef {
    std::string link;
    std::string old_target;
    std::string new_target;

    static constexpr auto json_record() {
        using namespace json;
        return record("LinkRef", field("link", &LinkRef::link), field("old_target", &LinkRef::old_target),
                      field("new_target", &LinkRef::new_target));
    }
};

struct ConfigRef {
    std::string file;
    uint64_t occurrences = 0;
    std::string backup;  // the copy saved before the rewrite

    static constexpr auto json_record() {
        using namespace json;
        return record("ConfigRef", field("file", &ConfigRef::file),
                      field("occurrences", &ConfigRef::occurrences), field("backup", &ConfigRef::backup));
    }
};

// A file of the copy and the SHA-256 its verified copy had, so that the
// old folder is never deleted, nor a copy back accepted, on other bytes.
struct FileDigestRef {
    std::string path;  // relative to the program's folder
    std::string sha256;

    static constexpr auto json_record() {
        using namespace json;
        return record("FileDigestRef", field("path", &FileDigestRef::path),
                      field("sha256", &FileDigestRef::sha256));
    }
};

struct MoveJournal {
    std::string app;
    std::string old_root;
    std::string new_root;
    std::vector<RegRef> registry;
    std::vector<ShortcutRef> shortcuts;
    std::vector<LinkRef> links;
    std::vector<ConfigRef> configs;
    bool junction_created = false;  // a junction at old_root points to new_root
    // The verified files of the copy (journals of older moves have none).
    std::vector<FileDigestRef> files;
    // Where the old folder was renamed to before its removal: what a removal
    // stopped part-way left is there, and undo brings it back.
    std::string removing;
    // An undo began copying the files back: a folder at old_root may be a
    // copy that stopped part-way, which a retry completes.
    bool copying_back = false;

    static constexpr auto json_record() {
        using namespace json;
        return record("MoveJournal", field("app", &MoveJournal::app), field("old_root", &MoveJournal::old_root),
                      field("new_root", &MoveJournal::new_root), field("registry", &MoveJournal::registry),
                      field("shortcuts", &MoveJournal::shortcuts), field("links", &MoveJournal::links),
                      field("configs", &MoveJournal::configs),
                      defaulted("junction_created", &MoveJournal::junction_created),
                      defaulted("files", &MoveJournal::files), defaulted("removing", &MoveJournal::removing),
                      defaulted("copying_back", &MoveJournal::copying_back));
    }
};

// The journal stored in a file's text (strict reading).
Result<MoveJournal> deserialize_move_journal(std::string_view text);

// The pretty form of a journal.
std::string serialize_move_journal(const MoveJournal& journal);

// stored with incoming merged into it: app and old_root stay; new_root is
// replaced when incoming has one; registry entries matched by hive, path, name
// and view take the incoming new value; shortcuts, links and configs keep the
// stored entry of a key; everything new is appended; junction_created is
// the or of both; files and removing are replaced when incoming has them.
// Old values are never lost.
MoveJournal merge_move_journal(MoveJournal stored, const MoveJournal& incoming);

// Merges journal into the one stored at path and replaces the file atomically.
// No file, or the empty file that claimed the name: journal is written as it is. A file that exists but cannot be read
// or is not a journal is never replaced ("cannot read journal {}"), so undo
// data already on disk is not lost. Fails with "criar a pasta do journal {}"
// or "writing journal {}".
Status write_move_journal(MoveJournal journal, std::string_view path);

// The journal written before a move's first change (and again when its copy
// stops incomplete): the plan's references, the given configs and flag.
Status write_plan_journal(std::string app, std::string old_root, std::string new_root,
                          std::vector<RegRef> registry, std::vector<ShortcutRef> shortcuts,
                          std::vector<LinkRef> links, std::vector<ConfigRef> configs,
                          bool junction_created, std::string_view path);

}  // namespace kibrax::relocate
