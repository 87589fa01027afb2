// The ZIP writer's output: the temporary archive file, written as the
// archive library hands it bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace kibrax::archive::detail {

// Bytes are gathered in 1 MiB buffers; full ones are written on a thread of
// its own, in order, each at its offset, so that copying members into the
// archive does not wait for the file. Only that thread touches the file
// while it runs. The first write that fails is answered again by every
// later call that hands bytes over; what was queued after it is dropped.
class OutputFile {
public:
    explicit OutputFile(fs::File file);
    ~OutputFile();  // as abandon()
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Empties the file and starts writing at its beginning.
    Status begin();
    Status write(const char* data, size_t len);
    // Hands what is buffered over; after it, length() counts every byte written.
    Status flush();
    // Where the next byte goes; move_to needs a flush() first.
    uint64_t position() const { return pos_; }
    void move_to(uint64_t offset);
    // Bytes the file holds of what was handed over.
    uint64_t length() const { return len_; }
    // Everything written reaches the file, which is synced and closed.
    Status commit();
    // Ends the thread, dropping what it had not written yet, and closes the file.
    void abandon();

private:
    struct Pending {
        uint64_t offset = 0;
        std::string bytes;
    };
    Status write_at(uint64_t offset, const std::string& bytes);
    void work();
    Status thread_failure(std::unique_lock<std::mutex>&) const;
    Status drain();
    void stop();

    std::optional<fs::File> file_;
    std::string buf_;
    uint64_t pos_ = 0;       // logical write position
    uint64_t len_ = 0;       // bytes the file holds
    uint64_t file_pos_ = 0;  // where the next flushed buffer goes
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    std::vector<std::string> spare_;  // written buffers, for reuse
    bool busy_ = false;               // the thread is writing one
    uint64_t at_ = 0;                 // the file's own position, kept by whoever writes
    bool quit_ = false;
    std::optional<Error> failure_;    // the first write that failed; later ones are dropped
};

}  // namespace kibrax::archive::detail
