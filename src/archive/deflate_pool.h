// Raw Deflate on worker threads, for the ZIP writer: whole small members, and
// large ones cut into blocks that are compressed side by side and joined
// into one stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kibrax::archive::detail {

// Appends the raw Deflate (no zlib header) of in to out at level. With dict,
// the compressor starts from those bytes (the end of the block before); a
// block that is not the last ends on a byte boundary (a sync flush), the last
// one ends the stream.
void deflate_block(int level, std::string_view dict, std::string_view in, bool last, std::string& out);

// A streaming compressor for one member on the calling thread.
class Deflater {
public:
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    void add(std::string_view in, std::string& out);
    void finish(std::string& out);

private:
    void run(std::string_view in, int flush, std::string& out);
    struct State;
    State* state_;
};

// The end of a raw Deflate stream whose blocks were sync-flushed: an empty
// final block.
inline constexpr std::string_view kDeflateEnd{"\x03\x00", 2};

uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

class WorkPool {
public:
    explicit WorkPool(size_t threads);
    ~WorkPool();  // drops tasks not yet started, waits for running ones
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;
    void submit(std::function<void()> task);

private:
    void work();
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kibrax::archive::detail
