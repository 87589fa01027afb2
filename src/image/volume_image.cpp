#include "image/volume_image.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/ranges.h>
#include <zlib.h>

#include "archive/zip_reader.h"
#include "archive/zip_writer.h"
#include "image/folder_manifest.h"
#include "image/volume_blocks.h"
#include "image/volume_source.h"
#include "platform/winpath.h"
#include "transfer/destination.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/format.h"
#include "util/text.h"

namespace kibrax::image {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1048576;


// A restore target that names no device and no drive ("F:", "F:\", "\\.\F:",
// "\\?\F:", a shadow copy), and where nothing is yet.
bool is_new_plain_file(std::string_view target) {
    std::string_view t = trim_unicode(target);
    if (t.starts_with("\\\\.\\") || is_shadow_device(t)) return false;
    if (t.starts_with("\\\\?\\")) t.remove_prefix(4);
    while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.remove_suffix(1);
    if (t.size() == 2 && t[1] == ':') return false;
    return !fs::exists(target);
}

// A file of the run's own, removed unless it was put in its place.
struct TempFile {
    std::string path;
    explicit TempFile(std::string p) : path(std::move(p)) {}
    TempFile(const TempFile&) = delete;
    ~TempFile() {
        if (!path.empty()) (void)fs::remove_file(path);
    }
};

// The run's own 250 ms gate in front of the caller's callback.
struct Gate {
    const VolumeProgressFn& progress;
    Clock::time_point last = Clock::now() - std::chrono::seconds(1);
    void operator()(const VolumeProgress& p) {
        if (Clock::now() - last < std::chrono::milliseconds(250)) return;
        last = Clock::now();
        if (progress) progress(p);
    }
};

// Raw Deflate at level 6 with zlib's default memory level, as the archive
// writer itself would compress.
Result<std::string> deflate_raw(const std::string& bytes) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflateInit2 failed");
    std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return fail("deflate failed ({})", rc);
    return out;
}

class BlockPipeline;
// The pipelines alive, for volume_pipelines_state.
std::mutex g_pipelines_mutex;
std::vector<BlockPipeline*> g_pipelines;

// The blocks ahead of the writer are read, digested and (for a compressed
// image) deflated on every core, and handed to it in member order: each block
// is independent, so only the writer's own copy into the archive is serial.
// Each block is digested from the very buffer that is stored or compressed.
class BlockPipeline {
public:
    struct Job {
        uint64_t index, offset, count;
        std::optional<std::string> expect;  // the digest of a first pass, when there was one
    };
    struct Block {
        std::string bytes;  // as stored: the raw block, or its raw Deflate
        uint64_t size = 0;  // bytes of the block itself
        uint32_t crc = 0;   // compressed blocks only
        std::string sha256;
    };

    BlockPipeline(fs::File& file, std::vector<Job> jobs, bool compress, uint64_t block_size,
                  StopToken stop)
        : file_(file), jobs_(std::move(jobs)), compress_(compress), stop_(stop) {
        {
            std::lock_guard lock(g_pipelines_mutex);
            g_pipelines.push_back(this);
        }
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // Enough blocks ahead to keep every core busy while the writer waits
        // for the next one, within a memory budget.
        ahead_ = std::clamp<size_t>(size_t(kAheadBytes / std::max<uint64_t>(block_size, 1)), 2, 2 * cores);
        const size_t threads = std::min(cores, jobs_.size());
        for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~BlockPipeline() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        room_.notify_all();
        for (auto& t : threads_) t.join();
        std::lock_guard lock(g_pipelines_mutex);
        std::erase(g_pipelines, this);
    }

    // What the writer and the workers wait for, for a test that hangs.
    std::string state() {
        std::lock_guard lock(mutex_);
        std::vector<size_t> ready;
        for (const auto& [i, _] : ready_) ready.push_back(i);
        std::sort(ready.begin(), ready.end());
        std::string out = fmt::format(
            "volume block pipeline: {} blocks, {} handed to the workers, {} taken by the writer, {} at work; ",
            jobs_.size(), next_, taken_, busy_);
        out += taken_ < jobs_.size() ? fmt::format("the writer waits for block {} (job {})", jobs_[taken_].index, taken_)
                                     : std::string("the writer waits for nothing");
        out += fmt::format("; ready and not taken: {}", ready.empty() ? std::string("none") : fmt::format("{}", fmt::join(ready, ", ")));
        if (quit_) out += "; quitting";
        return out;
    }
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    // The next block, in the order of jobs.
    Result<Block> take() {
        std::unique_lock lock(mutex_);
        const size_t i = taken_;
        done_.wait(lock, [&] { return ready_.contains(i); });
        Result<Block> out = std::move(ready_.at(i));
        ready_.erase(i);
        ++taken_;
        lock.unlock();
        room_.notify_one();
        return out;
    }

private:
    static constexpr uint64_t kAheadBytes = 128ull << 20;

    void work() {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return quit_ || next_ >= jobs_.size() || next_ < taken_ + ahead_; });
                if (quit_ || next_ >= jobs_.size()) return;
                i = next_++;
                ++busy_;
            }
            Result<Block> made = make(jobs_[i]);
            bool next = false;
            {
                std::lock_guard lock(mutex_);
                --busy_;
                ready_.emplace(i, std::move(made));
                next = i == taken_;
            }
            // Only the writer waits here, and only for the block it takes next.
            if (next) done_.notify_one();
        }
    }

    Result<Block> make(const Job& job) {
        if (stop_.stopped()) return fail("cancelado");
        Block out;
        out.bytes = KX_TRY(read_block(file_, job.offset, job.count));
        out.size = out.bytes.size();
        out.sha256 = sha256_bytes_hex(out.bytes);
        if (job.expect && (out.size != job.count || out.sha256 != *job.expect))
            return fail("o bloco {} mudou durante a leitura: use uma cópia do VSS para um estado estável", job.index);
        if (compress_) {
            out.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.bytes.data()), uInt(out.size)));
            out.bytes = KX_TRY(deflate_raw(out.bytes));
        }
        return out;
    }

    fs::File& file_;
    const std::vector<Job> jobs_;
    const bool compress_;
    const StopToken stop_;
    size_t ahead_ = 2;
    std::mutex mutex_;
    std::condition_variable room_;  // workers: a block may be started
    std::condition_variable done_;  // the writer: a block is ready
    size_t next_ = 0, taken_ = 0, busy_ = 0;
    std::unordered_map<size_t, Result<Block>> ready_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// An image opened once: its archive and where its manifest is.
struct OpenImage {
    std::string path;
    archive::ZipReader zip;
    size_t manifest = 0;

    // The manifest, each block entry handed to each_block as it is read.
    Result<VolumeImage> scan(const EachBlock& each_block) const {
        auto open = [this]() -> Result<ManifestBytes> {
            auto stream = std::make_shared<archive::MemberStream>(KX_TRY(zip.open_member(manifest)));
            return ManifestBytes([stream](char* buf, size_t len) { return stream->read(buf, len); });
        };
        return scan_volume_manifest(path, open, each_block);
    }
};

Result<OpenImage> open_image(std::string_view path) {
    KX_TRY(check_image_file(path));
    auto zip = archive::ZipReader::open(path, archive::NameCheck::Allow);
    if (!zip.has_value()) {
        if (zip.error().what == archive::OpenFailure::Open)
            return fail(std::move(zip.error().error).context(fmt::format("abrir {}", path)));
        return fail("{} não é uma imagem de volume do Kibrax (nem sequer é um arquivo zip): {}", path,
                    zip.error().error.message());
    }
    auto index = zip->find("manifest.json");
    if (!index)
        return fail("{} não tem o manifesto de uma imagem de volume do Kibrax (é outro tipo de arquivo, como um "
                    "pacote .kbx de migração?)",
                    path);
    return OpenImage{std::string(path), std::move(*zip), *index};
}

// The base's blocks, as far as an image of count blocks reaches.
Result<BaseBlocks> load_base(const std::string& path, uint64_t block_size, uint64_t count) {
    BaseBlocks blocks(count);
    auto read = [&]() -> Result<VolumeImage> {
        OpenImage image = KX_TRY(open_image(path));
        return image.scan([&](const BlockEntry& b) -> Status {
            blocks.add(b);
            return {};
        });
    };
    auto base = read();
    if (!base.has_value())
        return fail(std::move(base.error()).context(fmt::format("não consegui ler a imagem base {}", path)));
    KX_TRY(check_base_blocks(*base, path, block_size));
    return blocks;
}

Result<VolumeImage> create_from(VolumeSource source, const VolumeCreate& req) {
    const uint64_t range = req.limit && source.length >= *req.limit ? *req.limit : source.length;
    if (range == 0) return fail("nada para ler em {}", req.source);
    const uint64_t size = effective_block_size(req.block_size);
    const uint64_t count = (range + size - 1) / size;
    if (count > kMaxBlocks) {
        // The smallest whole MiB that keeps the block count within the bound.
        const uint64_t mib = (range + kMaxBlocks * kMiB - 1) / (kMaxBlocks * kMiB);
        return fail("{} tem {}: em blocos de {} seriam {} blocos, e uma imagem guarda no máximo {}; use blocos de {} "
                    "MB ou maiores",
                    req.source, format_bytes(range), format_bytes(size), count, kMaxBlocks, mib);
    }
    std::optional<BaseBlocks> base;
    if (req.base) base = KX_TRY(load_base(*req.base, size, count));

    VolumeImage image;
    image.source = req.source_label.value_or(source.path);
    image.host = image_host_name();
    image.block_size = size;
    image.total_bytes = range;
    image.source_total_bytes = source.length;
    image.base = req.base;
    image.snapshot = req.snapshot_label ? req.snapshot_label
                                        : (source.is_shadow ? std::optional<std::string>(source.path) : std::nullopt);
    image.kind = req.base ? "incremental" : (range < source.length ? "parcial" : "completo");

    Gate gate{req.progress};
    VolumeProgress progress;
    // Against a base, the blocks are digested first: only the changed ones
    // become members, read again when the archive takes them.
    std::vector<BlockEntry> entries;
    if (base) {
        BlockPass pass;
        pass.block_size = size;
        pass.range = range;
        pass.compress = req.compress;
        pass.base = &*base;
        pass.stop = req.stop;
        pass.store = [](const BlockEntry&, std::string_view) -> Status { return {}; };
        pass.progress = [&](const VolumeProgress& p) { gate(p); };
        entries = KX_TRY(run_block_pass(source.handle, pass, progress));
    } else {
        progress = VolumeProgress{0, count, 0, range, 0};
        for (uint64_t i = 0; i < count; ++i)
            entries.push_back({i, i * size, std::min(size, range - i * size), "", 0, req.compress, false});
    }

    archive::WriterOptions wopts;
    wopts.stop = req.stop;
    const uint64_t read_before = progress.bytes_done;
    wopts.progress = [&](const archive::WriteProgress& w) {
        if (!base) {
            progress.blocks_done = std::min<uint64_t>(w.members_done, count);
            progress.bytes_done = w.bytes_done;
            progress.changed_bytes = w.bytes_done;
        } else {
            progress.bytes_done = read_before;
        }
        gate(progress);
    };
    auto writer = archive::ZipWriter::create(req.output, wopts);
    if (!writer.has_value()) return fail(std::move(writer.error()).context(fmt::format("criando {}", req.output)));
    archive::MemberOptions mopts;
    mopts.level = req.compress ? 6 : 0;

    std::vector<std::pair<size_t, archive::MemberId>> members;  // entry index, member
    std::vector<BlockPipeline::Job> jobs;
    for (size_t k = 0; k < entries.size(); ++k) {
        const BlockEntry& e = entries[k];
        if (e.unchanged || (base && e.bytes == 0)) continue;
        members.emplace_back(k, 0);
        jobs.push_back({e.index, e.offset, e.bytes, base ? std::optional<std::string>(e.sha256) : std::nullopt});
    }
    // Its threads are waited for when it goes, before the source is closed.
    BlockPipeline pipeline(source.handle, jobs, req.compress, size, req.stop);
    for (size_t m = 0; m < members.size(); ++m) {
        const uint64_t index = jobs[m].index;
        Result<archive::MemberId> id;
        if (req.compress) {
            id = writer->add_precompressed(
                block_member_name(index),
                [&pipeline]() -> Result<archive::Precompressed> {
                    BlockPipeline::Block b = KX_TRY(pipeline.take());
                    return archive::Precompressed{std::move(b.bytes), b.size, b.crc, std::move(b.sha256)};
                },
                mopts);
        } else {
            id = writer->add_digested(
                block_member_name(index),
                [&pipeline]() -> Result<archive::Digested> {
                    BlockPipeline::Block b = KX_TRY(pipeline.take());
                    return archive::Digested{std::move(b.bytes), std::move(b.sha256)};
                },
                mopts);
        }
        if (!id.has_value()) return fail(std::move(id.error()).context(fmt::format("gravando bloco {}", index)));
        members[m].second = *id;
    }
    KX_TRY(writer->add_generated(
        "manifest.json",
        [&]() -> Result<std::string> {
            if (!base) {
                // The writer digested each block from the very read it stored.
                for (auto [k, id] : members) {
                    const auto& r = writer->result(id);
                    entries[k].bytes = r.bytes;
                    entries[k].sha256 = r.sha256;
                }
                for (auto& e : entries) e.stored = e.bytes;
            }
            image.imaged_bytes = 0;
            for (const auto& e : entries) image.imaged_bytes += e.bytes;
            image.blocks = std::move(entries);
            image.created = unix_now();
            return write_volume_manifest(image);
        },
        mopts));
    KX_TRY(writer->finish());
    // The last report carries the run's final numbers, whatever came before.
    progress.blocks_done = image.blocks.size();
    progress.bytes_done = image.imaged_bytes;
    progress.changed_bytes = 0;
    for (const auto& e : image.blocks) progress.changed_bytes += e.unchanged ? 0 : e.bytes;
    if (req.progress) req.progress(progress);
    return image;
}

}  // namespace

Result<VolumeImage> create_volume_image(const VolumeCreate& request) {
    if (request.stop.stopped()) return fail("cancelado");
    std::optional<std::string_view> measuring;
    if (request.measuring_drive) measuring = *request.measuring_drive;
    auto source = KX_TRY(open_volume_source(request.source, measuring));
    return create_from(std::move(source), request);
}

Result<VolumeImage> create_volume_image_from_snapshot(const SnapshotGuard& guard, VolumeCreate request) {
    request.source = guard.device();
    request.source_label = raw_volume_path(guard.volume()).value_or(guard.volume());
    request.snapshot_label = guard.device();
    request.measuring_drive = guard.volume();
    return create_volume_image(request);
}

Result<VolumeImage> read_volume_manifest(std::string_view path) {
    OpenImage image = KX_TRY(open_image(path));
    std::vector<BlockEntry> blocks;
    VolumeImage v = KX_TRY(image.scan([&](const BlockEntry& b) -> Status {
        blocks.push_back(b);
        return {};
    }));
    v.blocks = std::move(blocks);
    return v;
}

Result<VolumeOverview> read_volume_overview(std::string_view path) {
    OpenImage image = KX_TRY(open_image(path));
    VolumeOverview out;
    out.image = KX_TRY(image.scan([&](const BlockEntry& b) -> Status {
        out.tally.add(b);
        return {};
    }));
    return out;
}

namespace {

// The target read ahead in windows, so that a run of small blocks left out
// of an image is checked with one read per window instead of one per block.
class TargetWindow {
public:
    explicit TargetWindow(fs::File& file) : file_(file) {}

    // The number of bytes and the digest of up to count bytes from offset.
    Result<std::pair<uint64_t, std::string>> digest(uint64_t offset, uint64_t count) {
        if (count > kBlockPiece) return digest_range(file_, offset, count);
        if (offset < at_ || offset - at_ > window_.size() || count > window_.size() - (offset - at_)) {
            window_ = KX_TRY(read_block(file_, offset, kBlockPiece));
            at_ = offset;
        }
        const uint64_t skip = offset - at_;
        const uint64_t got = std::min<uint64_t>(count, window_.size() - skip);
        return std::pair{got, sha256_bytes_hex(std::string_view(window_).substr(skip, got))};
    }

private:
    fs::File& file_;
    std::string window_;
    uint64_t at_ = 0;
};

// A stop seen between two entries: the scan ends there, without an error.
constexpr std::string_view kStopped = "parado";

// One stored block from the image into the target, read and written in
// pieces of bounded size: a block that fits one piece is checked in memory
// and written; a larger one is read twice, once to check its digest and once
// to write it, the second reading digested too so that an image that changed
// between the two fails the run rather than pass.
Status restore_block(const archive::ZipReader& zip, size_t member, const BlockEntry& b, fs::File& out,
                     VolumeRestoreReport& report) {
    auto wrong_length = [&](uint64_t got) {
        report.errors.push_back(fmt::format("bloco {}: {} bytes na imagem, esperado {}", b.index, got, b.bytes));
        return Status{};
    };
    if (b.bytes <= kBlockPiece) {
        std::string bytes = KX_TRY(zip.read_all(member, b.bytes));
        if (bytes.size() != b.bytes) return wrong_length(bytes.size());
        if (sha256_bytes_hex(bytes) != b.sha256) {
            report.mismatches.push_back(fmt::format("bloco {}: hash diferente do manifesto", b.index));
            return {};
        }
        KX_TRY(out.seek(b.offset));
        KX_TRY(out.write_all(bytes.data(), bytes.size()));
    } else {
        std::string piece(kBlockPiece, '\0');
        // Reads the member through, each piece handed to `use`.
        auto through = [&](const std::function<Status(std::string_view, uint64_t)>& use)
            -> Result<std::pair<uint64_t, std::string>> {
            archive::MemberStream s = KX_TRY(zip.open_member(member));
            Sha256 sha;
            uint64_t done = 0;
            for (;;) {
                size_t filled = 0;
                while (filled < piece.size()) {
                    const size_t n = KX_TRY(s.read(piece.data() + filled, piece.size() - filled));
                    if (n == 0) break;
                    filled += n;
                }
                if (filled == 0) break;
                // Never more than the entry says: the stream holds the member to its declared size.
                if (done + filled > b.bytes) return fail("bloco {}: mais bytes do que os {} do manifesto", b.index, b.bytes);
                std::string_view got(piece.data(), filled);
                sha.update(got);
                KX_TRY(use(got, done));
                done += filled;
            }
            return std::pair{done, sha.finish_hex()};
        };
        auto [length, digest] = KX_TRY(through([](std::string_view, uint64_t) -> Status { return {}; }));
        if (length != b.bytes) return wrong_length(length);
        if (digest != b.sha256) {
            report.mismatches.push_back(fmt::format("bloco {}: hash diferente do manifesto", b.index));
            return {};
        }
        auto written = KX_TRY(through([&](std::string_view bytes, uint64_t at) -> Status {
            KX_TRY(out.seek(b.offset + at));
            return out.write_all(bytes.data(), bytes.size());
        }));
        if (written != std::pair{length, digest})
            return fail("bloco {}: a imagem mudou durante a restauração; o destino ficou com parte do bloco", b.index);
    }
    ++report.blocks_written;
    ++report.verified;
    report.bytes += b.bytes;
    return {};
}

}  // namespace

Result<VolumeRestoreReport> restore_volume_image(std::string_view image, std::string_view target, bool dry_run,
                                                 StopToken stop, const VolumeProgressFn& progress) {
    OpenImage opened_image = KX_TRY(open_image(image));
    const archive::ZipReader& zip = opened_image.zip;
    VolumeRestoreReport report;
    report.dry_run = dry_run;
    auto stop_here = [&]() -> Status {
        if (!stop.stopped()) return {};
        report.cancelled = true;
        return fail(Error(std::string(kStopped)));
    };
    // Ends a pass: a stop is no error.
    auto pass_end = [&](Result<VolumeImage> r) -> Result<std::optional<VolumeImage>> {
        if (r.has_value()) return std::optional<VolumeImage>(std::move(*r));
        if (report.cancelled) return std::optional<VolumeImage>();
        return fail(std::move(r.error()));
    };
    // A plain file that does not exist yet is made as the dry run promised:
    // written beside its place at the volume's length, and put there only
    // once the run is over. A device, a drive or a file already there is
    // opened at once, so that the reading that checks the manifest also
    // checks the blocks an incremental image leaves out; what fails there is
    // said only once the manifest is known to be good.
    const bool new_file = !dry_run && is_new_plain_file(target);
    std::optional<fs::File> existing;
    std::optional<Error> cannot_open;
    if (!dry_run && !new_file) {
        auto opened = fs::File::open(target, fs::File::Mode::ReadWriteExisting);
        if (opened.has_value()) existing.emplace(std::move(*opened));
        else cannot_open = std::move(opened.error()).context(fmt::format("abrindo {} para escrita (volume exige elevação)", target));
    }
    // The blocks an incremental image leaves out must already be there: a
    // target without the base would end as a mix of two volumes.
    std::optional<Error> no_base;
    auto check_base = [&](TargetWindow& held, const BlockEntry& b) -> Status {
        if (!b.unchanged || no_base) return {};
        KX_TRY(stop_here());
        auto [got, digest] = KX_TRY(held.digest(b.offset, b.bytes));
        if (got != b.bytes || digest != b.sha256)
            no_base = Error(fmt::format("o destino {} não tem a base desta imagem (o bloco {} é diferente): restaure "
                                        "antes a imagem base, depois esta",
                                        target, b.index));
        return {};
    };
    // The whole manifest is read and checked before anything is written; it
    // is read again for the writing, never held.
    BlockTally tally;
    std::optional<TargetWindow> window;
    if (existing) window.emplace(*existing);
    auto first = KX_TRY(pass_end(opened_image.scan([&](const BlockEntry& b) -> Status {
        tally.add(b);
        return window ? check_base(*window, b) : Status{};
    })));
    if (!first) return report;  // stopped while checking
    const VolumeImage& manifest = *first;
    if (dry_run) {
        report.blocks_written = tally.changed;
        report.blocks_skipped = tally.blocks - tally.changed;
        report.bytes = tally.changed_bytes;
        return report;
    }
    if (cannot_open) return fail(std::move(*cannot_open));
    if (new_file) {
        KX_TRY(transfer::require_full_destination(target));
        KX_TRY(transfer::make_output_folder(target));
        auto made = fs::File::create_beside(target);
        if (!made.has_value()) return fail(std::move(made.error()).context(fmt::format("criando {}", target)));
        existing.emplace(std::move(*made));
    }
    fs::File& out = *existing;
    TempFile made(new_file ? out.path() : std::string());
    if (new_file) KX_TRY_CTX(out.truncate(manifest.total_bytes), "criando {}", target);

    // A target too small would take the blocks past its end and leave a
    // volume that cannot hold what the image describes.
    uint64_t length = KX_TRY(out.size());
    if (length < manifest.total_bytes)
        return fail("o destino {} tem {} bytes e a imagem precisa de {}: escolha um destino do tamanho do volume ou "
                    "maior",
                    target, length, manifest.total_bytes);
    if (new_file && tally.changed < tally.blocks) {
        TargetWindow held(out);
        auto checked = KX_TRY(pass_end(opened_image.scan([&](const BlockEntry& b) { return check_base(held, b); })));
        if (!checked) return report;
    }
    if (no_base) return fail(std::move(*no_base));

    VolumeProgress state{0, tally.blocks, 0, 0, 0};
    Clock::time_point last = Clock::now();
    KX_TRY(pass_end(opened_image.scan([&](const BlockEntry& b) -> Status {
        KX_TRY(stop_here());
        ++state.blocks_done;
        if (b.unchanged) {
            ++report.blocks_skipped;
            return {};
        }
        auto index = zip.find(block_member_name(b.index));
        if (!index) {
            report.errors.push_back(fmt::format("bloco {} não está na imagem", b.index));
            return {};
        }
        // The member's length is known before it is read; its data then
        // inflates no further than that (a member that would fails the run).
        const uint64_t in_image = zip.entries()[*index].size;
        if (in_image != b.bytes) {
            report.errors.push_back(fmt::format("bloco {}: {} bytes na imagem, esperado {}", b.index, in_image, b.bytes));
            return {};
        }
        KX_TRY(restore_block(zip, *index, b, out, report));
        if (Clock::now() - last >= std::chrono::milliseconds(250)) {
            last = Clock::now();
            if (progress) progress(state);
        }
        return {};
    })));
    if (progress) progress(state);
    KX_TRY(out.sync());
    KX_TRY(out.close());
    if (new_file) {
        if (report.cancelled) return report;  // the unfinished file goes with `made`
        if (fs::exists(target)) return fail("{} apareceu durante a restauração: nada foi substituído", target);
        KX_TRY_CTX(fs::rename(made.path, target), "criando {}", target);
        made.path.clear();
    }
    return report;
}

std::string volume_pipelines_state() {
    std::lock_guard lock(g_pipelines_mutex);
    if (g_pipelines.empty()) return "no volume block pipeline";
    std::string out;
    for (BlockPipeline* p : g_pipelines) {
        if (!out.empty()) out += '\n';
        out += p->state();
    }
    return out;
}

}  // namespace kibrax::image
