// Folders that a running copy or move works on. Two jobs whose folders
// overlap (one equal to, inside or around the other) never run at once: one
// job's destination may be the other's source, and each would overwrite or
// delete what the other is reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::transfer {

class FolderClaim {
public:
    // Claims the folders (existing or still to be made) for the calling
    // thread. Fails, claiming nothing, when one of them overlaps a folder
    // that a job on another thread holds: "{} já está em uso por outra cópia
    // ou movimentação em andamento; espere ela terminar" (the folder asked
    // for). Claims of one thread nest: a move that holds its folders can run
    // its own copy of them.
    static Result<FolderClaim> take(const std::vector<std::string>& folders);

    FolderClaim(FolderClaim&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    FolderClaim& operator=(FolderClaim&&) = delete;
    FolderClaim(const FolderClaim&) = delete;
    ~FolderClaim();

private:
    explicit FolderClaim(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
};

}  // namespace kibrax::transfer
