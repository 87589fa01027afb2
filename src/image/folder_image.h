// Folder images: creating one from a folder, reading its manifest back, and
// restoring it (or measuring a restore) under a target folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "image/folder_manifest.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::image {

using ImageProgressFn = std::function<void(const ImageProgress&)>;

struct FolderImageResult {
    ImageManifest manifest;
    // "{path}: {reason}" for each entry of the source that could not be read
    // and so is not in the image.
    std::vector<std::string> unreadable;
};

// Lists the source, then writes the archive: one member "data/{path}" per
// regular file (links neither followed nor stored), "manifest.json" last.
// The archive is written beside the output and renamed over it only when
// complete. Progress comes between files at most every 200 ms, once more at
// the end. Fails with "pasta não existe: {}", "{} fica dentro da pasta {}",
// "criando {}", "gravando {}" or "cancelado"; the output path is left as it
// was by every failure.
Result<FolderImageResult> create_folder_image(std::string_view source, std::string_view output, bool compress,
                                              StopToken stop, const ImageProgressFn& progress);

// The manifest of a folder image. Fails with "abrir {}", the ZIP reader's
// text, "imagem sem manifest.json (não é uma imagem Kibrax)" or the JSON
// reader's message; the schema is not compared.
Result<ImageManifest> read_image_manifest(std::string_view image);

struct ImageApplyReport {
    std::vector<std::string> mismatches;  // "{}: hash diferente do manifesto"
    std::vector<std::string> errors;      // "{}: caminho recusado", "{}: não está na imagem"
    uint64_t files = 0;     // restored (or, in a dry run, that would be)
    uint64_t bytes = 0;     // written (in a dry run, the manifest's sizes)
    uint64_t dirs = 0;      // folders below the target holding restored files, each once
    uint64_t skipped = 0;   // existing targets left alone
    uint64_t verified = 0;
    bool dry_run = false;
    bool cancelled = false;
};

// Restores every entry under target. Each file is written under a temporary
// name of this run's own beside its place (made exclusively) and renamed
// over it only when its digest matches the manifest (with verify), so a
// damaged member never replaces a good file; what killed runs left in a
// folder written is removed, so a retry is never stopped by it. A path that
// passes through a link inside the target, or that this machine cannot hold
// (fs::path_fits), is refused before any folder on its way is made. The stop
// flag is read between entries and ends the loop with cancelled set. A
// member that holds more bytes than its entry declares ends the restore with
// "{path}: mais bytes na imagem do que os {} que o manifesto declara", its
// file not written.
Result<ImageApplyReport> apply_folder_image(std::string_view image, std::string_view target, bool overwrite,
                                            bool verify, bool dry_run, StopToken stop,
                                            const ImageProgressFn& progress);

}  // namespace kibrax::image
