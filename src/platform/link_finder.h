// Links standing on the way to a target: a restore or an apply that wrote
// through one would write wherever it points, outside the target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_version.h"
#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::fs {

// Finds the first entry at a target or above it, up to its drive root,
// that is a link (a symbolic link or a junction); an entry that does not
// exist is none. Every call looks at the whole way again: a folder found
// free of links may be swapped for one a moment later, so an answer holds
// for the moment it is given only. A write that must not go through a link
// goes through a HeldFolder.
class LinkFinder {
public:
    std::optional<std::string> first_link(std::string_view target) const;
};

// A folder held open, reached from its drive's root one component at a time
// with no link followed, and worked on relative to that handle: whatever is
// swapped for a link on the way afterwards, what is done through it happens
// in the folder that was reached. Names are found without ASCII letter case,
// as Windows finds them. Injected faults answer for the entries' own paths.
class HeldFolder {
public:
    enum class Missing { Fail, Create };
    // Fails with "{link} is a link" (and sets *link to the link's path) when
    // a link stands on the way, folder itself included; with Missing::Create
    // the folders missing on the way are made (the outermost of them goes
    // to *made when given).
    static Result<HeldFolder> open(std::string_view folder, Missing missing, std::string* link = nullptr,
                                   std::string* made = nullptr);
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    // The folder's path as stored (its Windows text when it lies on a drive).
    const std::string& path() const { return path_; }
    std::string path_of(std::string_view name) const;
    // The stored name of the entry equal to name without ASCII case.
    std::optional<std::string> stored_name(std::string_view name) const;
    // The entry, links not followed; missing: os error 2.
    Result<Stat> stat(std::string_view name) const;
    std::optional<FileVersion> version(std::string_view name) const;
    // A new file, never through an existing entry of that name in any case
    // (os error 17), open for writing and reading back.
    Result<File> create_new(std::string_view name) const;
    // A file to read; a link there is refused (os error 40).
    Result<File> open_read(std::string_view name) const;
    // A file or a link (never what it points at).
    Status remove_file(std::string_view name) const;
    // Replaces a file there, never a folder (os error 21).
    Status rename(std::string_view from, std::string_view to) const;
    // Never replaces anything, whatever its letter case (os error 17).
    Status rename_new(std::string_view from, std::string_view to) const;
    // The folder name and every empty folder below it, bottom up, none
    // entered through a link; what holds anything else stays (os error 39).
    Status remove_empty_tree(std::string_view name) const;

private:
    HeldFolder(int fd, std::string path, std::string host) : fd_(fd), path_(std::move(path)), host_(std::move(host)) {}
    std::string host_of(std::string_view name) const;
    // The name as stored, or as given when nothing of that name is there.
    std::string resolve(std::string_view name) const;
    int fd_ = -1;
    std::string path_;
    std::string host_;
};

}  // namespace kibrax::fs
