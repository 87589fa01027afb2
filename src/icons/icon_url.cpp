/*
 * Produces the PNG data URL of a file's icon by chaining search, decoding, scaling and encoding,
 * and remembers the answer per path. Two process-wide locks are involved: one guards the cache map
 * and is held briefly for lookup and store, the other lets one extraction run at a time. An
 * exception that leaves either lock's scope marks it broken for good, after which the cache is
 * bypassed or extraction gives nothing.
 */
#include "icons/icon_url.h"

#include <openssl/evp.h>

#include <exception>
#include <map>
#include <mutex>

#include "icons/icon_bitmap.h"
#include "icons/icon_resource.h"
#include "platform/fs.h"

namespace kibrax::icons {

namespace {

// A process-wide lock that, like a poisoned mutex, is marked broken when a
// holder leaves by an exception.
struct GuardedLock {
    std::mutex mutex;
    bool broken = false;
};

class Hold {
public:
    // Remembers how many exceptions are already in flight, so a Hold created during unwinding does
    // not mistake an older exception for one from its own scope.
    explicit Hold(GuardedLock& lock) : lock_(lock), guard_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~Hold() {
        // Runs before guard_ is destroyed, so the flag is written while the mutex is still held.
        if (std::uncaught_exceptions() > exceptions_) lock_.broken = true;
    }
    bool broken() const { return lock_.broken; }

private:
    GuardedLock& lock_;
    std::lock_guard<std::mutex> guard_;
    int exceptions_;
};

struct IconCache {
    GuardedLock lock;
    // An empty optional as the value is a remembered failure, distinct from a path that has no
    // entry yet.
    std::map<std::string, std::optional<std::string>, std::less<>> urls;
};

IconCache& cache() {
    static IconCache c;
    return c;
}

GuardedLock& extraction_lock() {
    static GuardedLock l;
    return l;
}

// The caller must hold the extraction lock. The reader borrows the local file by reference, which
// works because icon_png_from finishes with it before returning.
std::optional<std::string> extract_unlocked(const std::string& path) {
    auto file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return std::nullopt;
    auto size = file->size();
    if (!size.has_value()) return std::nullopt;
    const uint64_t length = *size;
    fs::File& f = *file;
    return icon_png_from([&f, length](uint64_t offset, size_t len) -> std::optional<std::string> {
        if (offset > length || len > length - offset) return std::nullopt;
        std::string buf(len, '\0');
        size_t done = 0;
        // pread may return fewer bytes than asked, so reading goes on until len is reached. Zero
        // bytes before that, as when the file has shrunk since its size was taken, gives nothing.
        while (done < len) {
            auto n = f.pread(buf.data() + done, len - done, offset + done);
            if (!n.has_value() || *n == 0) return std::nullopt;
            done += *n;
        }
        return buf;
    });
}

}  // namespace

std::optional<std::string> icon_png_from(const ReadAt& read) {
    auto image = find_icon_image(read);
    if (!image) return std::nullopt;
    auto bitmaps = decode_icon_image(*image);
    if (!bitmaps) return std::nullopt;
    // Alpha has to be settled by to_rgba before fit_within averages with it; otherwise a DIB that
    // relies on its mask would have zero weight everywhere.
    return encode_png_rgba(fit_within(to_rgba(*bitmaps), kIconSize));
}

std::optional<std::string> icon_png_from(std::string_view file) {
    auto image = find_icon_image(file);
    if (!image) return std::nullopt;
    auto bitmaps = decode_icon_image(*image);
    if (!bitmaps) return std::nullopt;
    return encode_png_rgba(fit_within(to_rgba(*bitmaps), kIconSize));
}

std::string base64_encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    // Four characters for each started group of three, plus one for the terminating NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length: feed it in slices of whole groups.
    constexpr size_t kSlice = 3 * (1u << 28);
    size_t written = 0;
    for (size_t at = 0; at < bytes.size(); at += kSlice) {
        const size_t n = std::min(kSlice, bytes.size() - at);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                       reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                       static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::optional<std::string> extract_icon_png(const std::string& path) {
    Hold hold(extraction_lock());
    if (hold.broken()) return std::nullopt;
    return extract_unlocked(path);
}

std::optional<std::string> icon_data_url(const std::string& path) {
    if (path.empty()) return std::nullopt;
    IconCache& c = cache();
    {
        // This scope ends before extraction, so two threads missing the same path may both extract
        // it; the later store replaces the earlier one.
        Hold hold(c.lock);
        if (!hold.broken()) {
            if (auto it = c.urls.find(path); it != c.urls.end()) return it->second;
        }
    }
    std::optional<std::string> url;
    if (auto png = extract_icon_png(path)) url = "data:image/png;base64," + base64_encode(*png);
    {
        Hold hold(c.lock);
        if (!hold.broken()) c.urls[path] = url;
    }
    return url;
}

}  // namespace kibrax::icons
