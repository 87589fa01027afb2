// zlib's raw Deflate and a small thread pool.
#include "archive/deflate_pool.h"

#include <zlib.h>

#include <cassert>
#include <stdexcept>

namespace kibrax::archive::detail {

namespace {

// Compresses data to raw Deflate, either block by block or as one stream, and runs queued tasks on
// a fixed set of threads. Both ways of compressing end in pump(), which appends to the caller's
// string. Blocks reuse a compressor kept per thread, so they can run side by side in pool tasks
// without sharing state; a Deflater owns its stream and needs its input in order, closed by
// finish().
constexpr int kWindowBits = -15;  // raw Deflate, 32 KiB window
constexpr int kMemLevel = 8;

// Feeds all of in and grows out until zlib has nothing more to hand over. The length must fit
// zlib's 32-bit uInt.
void pump(z_stream& s, std::string_view in, int flush, std::string& out) {
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = uInt(in.size());
    for (;;) {
        const size_t before = out.size();
        const size_t room = std::max<size_t>(deflateBound(&s, uLong(s.avail_in)) + 64, 16 * 1024);
        out.resize(before + room);
        s.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        s.avail_out = uInt(room);
        const int rc = deflate(&s, flush);
        out.resize(before + (room - s.avail_out));
        if (rc == Z_STREAM_ERROR) throw std::logic_error("deflate stream error");
        // Room left over shows that zlib held nothing back; a full buffer may hide more output, so
        // it goes round again. Finishing must also reach the stream's end.
        if (s.avail_in == 0 && s.avail_out != 0 && (flush != Z_FINISH || rc == Z_STREAM_END)) return;
    }
}

// One compressor per worker thread, reset between blocks.
struct ThreadDeflate {
    z_stream s{};
    // -1 marks that no stream is set up, so at() needs an explicit level, 0 or above.
    int level = -1;
    ~ThreadDeflate() {
        if (level >= 0) deflateEnd(&s);
    }
    z_stream& at(int want) {
        if (level != want) {
            if (level >= 0) deflateEnd(&s);
            s = z_stream{};
            if (deflateInit2(&s, want, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
                throw std::bad_alloc();
            level = want;
        } else {
            deflateReset(&s);
        }
        return s;
    }
};

}  // namespace

void deflate_block(int level, std::string_view dict, std::string_view in, bool last, std::string& out) {
    thread_local ThreadDeflate td;
    z_stream& s = td.at(level);
    // Must follow the reset in at() and precede the first deflate call, the only time zlib takes a
    // dictionary here.
    if (!dict.empty()) deflateSetDictionary(&s, reinterpret_cast<const Bytef*>(dict.data()), uInt(dict.size()));
    pump(s, in, last ? Z_FINISH : Z_SYNC_FLUSH, out);
}

struct Deflater::State {
    z_stream s{};
};

Deflater::Deflater(int level) : state_(new State) {
    if (deflateInit2(&state_->s, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete state_;
        throw std::bad_alloc();
    }
}
Deflater::~Deflater() {
    deflateEnd(&state_->s);
    delete state_;
}
void Deflater::run(std::string_view in, int flush, std::string& out) { pump(state_->s, in, flush, out); }
void Deflater::add(std::string_view in, std::string& out) { run(in, Z_NO_FLUSH, out); }
void Deflater::finish(std::string& out) { run({}, Z_FINISH, out); }

uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
    const auto* p = static_cast<const Bytef*>(data);
    while (len > 0) {
        // zlib counts in 32 bits, so long input goes in steps of 1 GiB: 2.5 GiB takes three.
        const uInt n = uInt(std::min<size_t>(len, 1u << 30));
        crc = uint32_t(crc32(crc, p, n));
        p += n;
        len -= n;
    }
    return crc;
}

WorkPool::WorkPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // Cleared under the lock together with quit_, so a worker either already holds its task or
        // finds none.
        tasks_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
            if (quit_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs unlocked, so other workers can fetch tasks meanwhile. An exception leaving the task
        // would end the program.
        task();
    }
}

}  // namespace kibrax::archive::detail
