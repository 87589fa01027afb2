// Which entry of a host folder a name means when letter case is ignored, as
// Windows means it: by the path mapping of fs_posix.cpp, and by the copy
// engine, which addresses its destination folders on the host directly.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_version.h"
#include "util/error.h"

namespace kibrax::fs {

// The stored name of the entry of `folder` (a host path) that equals `name`
// without ASCII case; none when there is no such entry or no such folder.
//
// A folder is listed once, then kept exact by the host's change
// notifications: a lookup in a folder of thousands of names costs no listing
// while files are created in it. On a file system whose changes are not all
// notified here (a network share, say), every lookup lists the folder.
// Every lookup sees every change made before it began, by anyone.
std::optional<std::string> find_without_case(const std::string& folder, std::string_view name);

// Every stored name of `folder` that equals `name` without ASCII case, in no
// set order: more than one is a pair Windows could never hold, which a
// process of this host can make between a lookup and a create.
std::vector<std::string> names_without_case(const std::string& folder, std::string_view name);

// One folder held open for lookups made in it again and again (a copy's
// destination folder, a name for each file): its lookups answer as the two
// above, for that very folder wherever it goes, and spare the walk of its
// path and the renewal of its notice each time. Safe to use from several
// threads at once.
class CaseFolder {
public:
    // Folders held at once in a process, each by a descriptor of its own:
    // beyond, open fails (os error 24) and names are looked up by path.
    static constexpr size_t kMaxHeldFolders = 128;

    // The folder at a host path; a link there is not followed, and it and
    // anything else than a folder are refused (os error 20).
    static Result<std::shared_ptr<const CaseFolder>> open(const std::string& folder);
    ~CaseFolder();
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;

    // Which folder is held: the one its path led to when it was opened.
    const FolderId& id() const { return id_; }
    std::optional<std::string> find(std::string_view name) const;
    std::vector<std::string> names(std::string_view name) const;

private:
    friend class CaseIndex;
    CaseFolder(int fd, FolderId id) : fd_(fd), id_(id) {}

    const int fd_;
    const FolderId id_;
    // Where the index keeps the folder's names, set by the index: the
    // generation of its notification handle (high half) and the folder's
    // watch there (low half), in one word so that they are read together.
    mutable std::atomic<uint64_t> watch_{0xFFFFFFFFu};
};

}  // namespace kibrax::fs
