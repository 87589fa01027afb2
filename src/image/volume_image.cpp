#include "image/volume_image.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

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
#include "util/text.h"

namespace kibrax::image {

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kManifestLimit = 1ull << 30;

bool stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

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
                  const std::atomic<bool>* stop)
        : file_(file), jobs_(std::move(jobs)), compress_(compress), stop_(stop) {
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
            }
            Result<Block> made = make(jobs_[i]);
            bool next = false;
            {
                std::lock_guard lock(mutex_);
                ready_.emplace(i, std::move(made));
                next = i == taken_;
            }
            // Only the writer waits here, and only for the block it takes next.
            if (next) done_.notify_one();
        }
    }

    Result<Block> make(const Job& job) {
        if (stopped(stop_)) return fail("cancelado");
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
    const std::atomic<bool>* stop_;
    size_t ahead_ = 2;
    std::mutex mutex_;
    std::condition_variable room_;  // workers: a block may be started
    std::condition_variable done_;  // the writer: a block is ready
    size_t next_ = 0, taken_ = 0;
    std::unordered_map<size_t, Result<Block>> ready_;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

Result<VolumeImage> load_base(const std::string& path, uint64_t block_size) {
    auto base = read_volume_manifest(path);
    if (!base.has_value())
        return fail(std::move(base.error()).context(fmt::format("não consegui ler a imagem base {}", path)));
    KX_TRY(check_base_blocks(*base, path, block_size));
    return base;
}

Result<VolumeImage> create_from(VolumeSource source, const VolumeCreate& req) {
    const uint64_t range = req.limit && source.length >= *req.limit ? *req.limit : source.length;
    if (range == 0) return fail("nada para ler em {}", req.source);
    const uint64_t size = effective_block_size(req.block_size);
    std::optional<VolumeImage> base;
    if (req.base) base = KX_TRY(load_base(*req.base, size));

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
        pass.base = &base->blocks;
        pass.stop = req.stop;
        pass.store = [](const BlockEntry&, std::string_view) -> Status { return {}; };
        pass.progress = [&](const VolumeProgress& p) { gate(p); };
        entries = KX_TRY(run_block_pass(source.handle, pass, progress));
    } else {
        const uint64_t count = (range + size - 1) / size;
        progress = VolumeProgress{0, count, 0, range, 0};
        for (uint64_t i = 0; i < count; ++i)
            entries.push_back({i, i * size, std::min(size, range - i * size), "", 0, req.compress, false});
    }

    archive::WriterOptions wopts;
    wopts.stop = req.stop;
    const uint64_t read_before = progress.bytes_done;
    wopts.progress = [&](const archive::WriteProgress& w) {
        if (!base) {
            progress.blocks_done = std::min<uint64_t>(w.members_done, entries.size());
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
            image.blocks = entries;
            image.created = unix_now();
            return write_volume_manifest(image);
        },
        mopts));
    KX_TRY(writer->finish());
    // The last report carries the run's final numbers, whatever came before.
    progress.blocks_done = entries.size();
    progress.bytes_done = image.imaged_bytes;
    progress.changed_bytes = 0;
    for (const auto& e : entries) progress.changed_bytes += e.unchanged ? 0 : e.bytes;
    if (req.progress) req.progress(progress);
    return image;
}

}  // namespace

Result<VolumeImage> create_volume_image(const VolumeCreate& request) {
    if (stopped(request.stop)) return fail("cancelado");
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
    std::string text = KX_TRY(zip->read_all(*index, kManifestLimit));
    return parse_volume_manifest(path, text);
}

Result<VolumeRestoreReport> restore_volume_image(std::string_view image, std::string_view target, bool dry_run,
                                                 const std::atomic<bool>* stop, const VolumeProgressFn& progress) {
    VolumeImage manifest = KX_TRY(read_volume_manifest(image));
    VolumeRestoreReport report;
    report.dry_run = dry_run;
    if (dry_run) {
        for (const auto& b : manifest.blocks) {
            if (b.unchanged) {
                ++report.blocks_skipped;
            } else {
                ++report.blocks_written;
                report.bytes += b.bytes;
            }
        }
        return report;
    }
    auto zip = archive::ZipReader::open(image, archive::NameCheck::Allow);
    if (!zip.has_value()) return fail(std::move(zip.error().error));
    // A plain file that does not exist yet is made as the dry run promised:
    // written beside its place at the volume's length, and put there only
    // once the run is over. A device or a drive must exist.
    const bool new_file = is_new_plain_file(target);
    if (new_file) KX_TRY(transfer::require_full_destination(target));
    // Its folder is made when missing, as for every output file.
    if (const std::string folder = winpath::parent(target); new_file && !folder.empty() && !fs::is_dir(folder))
        KX_TRY_CTX(fs::create_dirs(folder), "criando {}", folder);
    auto opened = new_file ? fs::File::create_beside(target) : fs::File::open(target, fs::File::Mode::ReadWriteExisting);
    if (!opened.has_value())
        return fail(std::move(opened.error())
                        .context(new_file ? fmt::format("criando {}", target)
                                          : fmt::format("abrindo {} para escrita (volume exige elevação)", target)));
    fs::File out = std::move(*opened);
    TempFile made(new_file ? out.path() : std::string());
    if (new_file) KX_TRY_CTX(out.truncate(manifest.total_bytes), "criando {}", target);

    // A target too small would take the blocks past its end and leave a
    // volume that cannot hold what the image describes.
    uint64_t length = KX_TRY(out.size());
    if (length < manifest.total_bytes)
        return fail("o destino {} tem {} bytes e a imagem precisa de {}: escolha um destino do tamanho do volume ou "
                    "maior",
                    target, length, manifest.total_bytes);
    // The blocks an incremental image leaves out must already be there: a
    // target without the base would end as a mix of two volumes.
    for (const auto& b : manifest.blocks) {
        if (!b.unchanged) continue;
        if (stopped(stop)) {
            report.cancelled = true;
            return report;
        }
        std::string bytes = KX_TRY(read_block(out, b.offset, b.bytes));
        if (bytes.size() != b.bytes || sha256_bytes_hex(bytes) != b.sha256)
            return fail("o destino {} não tem a base desta imagem (o bloco {} é diferente): restaure antes a imagem "
                        "base, depois esta",
                        target, b.index);
    }

    VolumeProgress state{0, manifest.blocks.size(), 0, 0, 0};
    Clock::time_point last = Clock::now();
    uint64_t ordinal = 0;
    for (const auto& b : manifest.blocks) {
        if (stopped(stop)) {
            report.cancelled = true;
            break;
        }
        state.blocks_done = ++ordinal;
        if (b.unchanged) {
            ++report.blocks_skipped;
            continue;
        }
        auto index = zip->find(block_member_name(b.index));
        if (!index) {
            report.errors.push_back(fmt::format("bloco {} não está na imagem", b.index));
            continue;
        }
        // The member's length is known before it is read; its data then
        // inflates no further than that (a member that would fails the run).
        const uint64_t in_image = zip->entries()[*index].size;
        if (in_image != b.bytes) {
            report.errors.push_back(fmt::format("bloco {}: {} bytes na imagem, esperado {}", b.index, in_image, b.bytes));
            continue;
        }
        std::string bytes = KX_TRY(zip->read_all(*index, b.bytes));
        if (sha256_bytes_hex(bytes) != b.sha256) {
            report.mismatches.push_back(fmt::format("bloco {}: hash diferente do manifesto", b.index));
            continue;
        }
        KX_TRY(out.seek(b.offset));
        KX_TRY(out.write_all(bytes.data(), bytes.size()));
        ++report.blocks_written;
        ++report.verified;
        report.bytes += bytes.size();
        if (Clock::now() - last >= std::chrono::milliseconds(250)) {
            last = Clock::now();
            if (progress) progress(state);
        }
    }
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

}  // namespace kibrax::image
