// The file facade: every area touches files through these functions, with
// Windows path texts ("C:\Users\ana\x.txt") mapped to host folders by the
// current machine's drive map. A host path ("/tmp/x") outside every drive is
// used as it is. Drive paths are resolved without ASCII case, as on Windows:
// an existing component that differs only in case is found.
//
// A failure from the OS is Error::os: its message is the OS text with
// " (os error N)" ("No such file or directory (os error 2)"), and os_code() is
// the errno, so callers put it into their own texts ("dir {}: {}") and add the
// object themselves. Faults injected for tests (platform/faults.h) fail the
// same way a real one would. A drive the machine lacks fails like a missing
// path (os error 2); a network path (UNC) fails with a message saying so.
//
// Windows rules kept on the host: a rename between two drives fails (EXDEV)
// even when both drives are folders of one host file system; a rename
// replaces an existing file but never a folder (EISDIR) and a folder never
// replaces anything (EEXIST); a file marked
// read-only cannot be opened for writing (EACCES), even by root.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::fs {

class File;

enum class Kind { Missing, File, Dir, Link, Other };

struct Stat {
    Kind kind = Kind::Missing;  // Link: a reparse point with the name-surrogate
                                // bit (symbolic link or junction), never followed
    uint64_t size = 0;
    int64_t mtime_ns = 0;       // Unix nanoseconds
    bool readonly = false;
    bool link_to_dir = false;   // for a Link: its target is (or was made as) a folder
    bool junction = false;      // for a Link: made as a junction
};

struct DirEntry {
    std::string name;
    Kind kind = Kind::Missing;  // as stat() would say, links not followed
};

// Host path of a Windows path text (or of a host path, unchanged). Existing
// components are found without ASCII case; missing ones stay as written.
// "\\.\X:" gives the drive's raw volume device when the machine names one;
// "\\?\GLOBALROOT\Device\NAME" (a shadow copy device) the file devices/NAME
// of the machine folder. Either opens only when the machine runs elevated
// (EACCES otherwise), as on Windows.
Result<std::string> host_path(std::string_view path);
// Windows text of a host path when it lies on a drive, else the host path.
std::string windows_path(std::string_view host);
// True for a host path ("/tmp/x"), which this build takes as a full path.
bool is_host_path(std::string_view path);

// True when the path can be made on this machine: within Windows' limits
// (winpath::within_windows_limits) and within those of the host folder that
// holds its drive. A path refused here would fail part-way, once the folders
// on its way are made.
bool path_fits(std::string_view path);

Result<Stat> stat(std::string_view path);          // does not follow a link
Result<Stat> stat_follow(std::string_view path);   // follows links
bool exists(std::string_view path);                // also true for a dangling link
bool is_dir(std::string_view path);                // follows links
bool is_file(std::string_view path);               // follows links
bool is_reparse_point(std::string_view path);      // a Link in the sense above

// Entries in the order the file system lists them, "." and ".." left out: on
// a drive described as NTFS (or ReFS) sorted by name without letter case, as
// NTFS keeps them; elsewhere in the host's order.
Result<std::vector<DirEntry>> list(std::string_view dir);

Result<std::string> read_file(std::string_view path);
// Reads a whole document the user picked: refused before any read unless it
// is a regular file (a device, pipe or folder is not a document: "{path} is not
// a file") of at most max_bytes ("{path} is larger than {max} bytes"); a file
// that grows past max_bytes while it is read is refused the same way.
Result<std::string> read_document(std::string_view path, uint64_t max_bytes);
// How much a document of each kind may hold when it is read whole: far above
// any real one, so that a pick of something else is refused before it is read.
// A bundle's plan, manifest.json and apply journal (a manifest of 100,000
// files is about 25 MB).
inline constexpr uint64_t kBundleDocumentLimit = uint64_t{64} << 20;
// An undo journal of a program move (a move of a million files) and of a folder move.
inline constexpr uint64_t kMoveJournalLimit = uint64_t{256} << 20;
inline constexpr uint64_t kFolderJournalLimit = uint64_t{256} << 20;
// A profile and the journal of its import.
inline constexpr uint64_t kProfileLimit = uint64_t{64} << 20;
inline constexpr uint64_t kProfileJournalLimit = uint64_t{64} << 20;
// A passport (a few hundred programs take well under 1 MiB).
inline constexpr uint64_t kPassportLimit = uint64_t{64} << 20;
// A program definition file (a few kilobytes of lines).
inline constexpr uint64_t kDefinitionLimit = uint64_t{16} << 20;
// A pack's manifest and one of its editor extension lists.
inline constexpr uint64_t kPackManifestLimit = uint64_t{64} << 20;
inline constexpr uint64_t kExtensionListLimit = uint64_t{4} << 20;
// A registry hive file of a PC that no longer starts.
inline constexpr uint64_t kOfflineHiveLimit = uint64_t{512} << 20;
// The history's counts record.
inline constexpr uint64_t kHistoryCountsLimit = 4096;
Status write_file(std::string_view path, std::string_view bytes);
// Who may read a file that is written: everyone, or only its owner (a file
// of secrets kept in clear).
enum class Readers { Everyone, OwnerOnly };
// Writes a temporary file in the same folder, syncs it and renames it over path.
Status write_file_atomic(std::string_view path, std::string_view bytes, Readers readers = Readers::Everyone);
// Flushes the files to the disk, answering each one's outcome in the order
// given. One flush of each volume they lie on stands for one flush a file;
// only when a volume's flush fails is each of its files flushed alone, so a
// file that did not reach the disk fails by itself. Each file is opened (an
// Open fault of it fails it).
std::vector<Status> sync_files(const std::vector<std::string>& paths);
// The same over count files, the i-th opened for reading by open(i) (a
// file reached through a folder held open, say).
std::vector<Status> sync_files(size_t count, const std::function<Result<File>(size_t)>& open);
// True for the name of a temporary file written beside its target (by
// write_file_atomic or File::create_beside) whose process has ended: what a
// run that was killed left behind. A name of a running process is never one.
bool is_leftover_temp(std::string_view file_name);
// Removes the leftover temporary files (is_leftover_temp, or a file name
// also takes for one) directly in folder; what cannot be listed or removed
// stays.
void remove_leftover_temps(std::string_view folder, const std::function<bool(std::string_view)>& also = {});
Status append_file(std::string_view path, std::string_view bytes);

Status create_dir(std::string_view path);          // parent must exist; ok if it exists
Status create_dirs(std::string_view path);         // with every missing parent
Status remove_file(std::string_view path);         // a file or a link (never its target)
Status remove_dir(std::string_view path);          // an empty folder, or a junction or folder link
// Removes a folder and everything below it; links inside are removed, never followed.
Status remove_tree(std::string_view path);
Status rename(std::string_view from, std::string_view to);  // replaces an existing file
// As rename, but never replaces anything: an existing `to` fails (os error 17).
Status rename_new(std::string_view from, std::string_view to);
Status set_mtime(std::string_view path, int64_t mtime_ns);
Status set_readonly(std::string_view path, bool readonly);
// Lets everyone read the file, or only its owner (a file of secrets in clear).
Status set_readers(std::string_view path, Readers readers);
// The path with links resolved, as a Windows text when it lies on a drive.
Result<std::string> canonical(std::string_view path);

Status create_symlink(std::string_view target, std::string_view link, bool to_dir);
// A junction is a host symbolic link to a folder, marked as a junction.
Status create_junction(std::string_view target, std::string_view link);
// The target of a link, as a Windows text when it lies on a drive.
Result<std::string> read_link(std::string_view link);

// Free and total bytes of the drive (or host file system) holding path.
struct Space { uint64_t total = 0; uint64_t free = 0; };
Result<Space> space(std::string_view path);

// An open file for streaming reads and writes in large blocks.
class File {
public:
    // ReadWriteExisting never creates or truncates: a file or device that must exist.
    enum class Mode { Read, CreateTruncate, CreateNew, Append, ReadWrite, ReadWriteExisting };
    static Result<File> open(std::string_view path, Mode mode);
    // A new file of its own in target's folder, open for writing and reading
    // back, to be renamed over target once complete. It answers target's
    // injected faults (its creation is an Open of target, its writes and
    // reads those of target), so a test that breaks the writing of target
    // breaks this file. path() is its own path.
    static Result<File> create_beside(std::string_view target);
    // The same file opened again for reading, answering the same faults.
    Result<File> reopen_read() const;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Reads up to buf.size() bytes; 0 at the end.
    Result<size_t> read(char* buf, size_t len);
    // Safe to call from several threads at once on one File.
    Result<size_t> pread(char* buf, size_t len, uint64_t offset);
    Status write_all(const char* buf, size_t len);
    Status seek(uint64_t offset);
    Result<uint64_t> size() const;
    // Size and last-write time as they were when the file was opened (links
    // followed: the file itself), with no further look at the disk.
    const Stat& opened_stat() const { return opened_; }
    // Sets the last-write time through the open file (a Write).
    Status set_mtime(int64_t mtime_ns);
    Status truncate(uint64_t size);
    Status sync();
    Status close();
    // Hints that the file is read once from start to end.
    void advise_sequential();
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    friend class HeldFolder;
    File(int fd, std::string path, std::string host, Stat opened = {})
        : fd_(fd), path_(std::move(path)), host_(std::move(host)), opened_(opened) {}
    Status check_fault(int op, size_t& len, uint64_t done);
    void corrupt_if_asked(char* buf, size_t n) const;
    int fd_ = -1;
    std::string path_;
    std::string host_;
    std::atomic<uint64_t> read_bytes_{0};  // pread may run on several threads at once
    uint64_t written_bytes_ = 0;
    Stat opened_;
};

}  // namespace kibrax::fs
