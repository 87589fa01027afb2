// The hive parser on this host: hivex, fed from a memory file holding the
// very bytes that were checked, so the parser never reads the disk again.
#include "platform/hive.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include <hivex.h>

namespace kibrax::platform {
namespace {

// A path may hold 64 non-empty steps; the 65th makes find fail. Empty steps are not counted.
constexpr size_t kMaxPathSteps = 64;
// type_of copies exactly four bytes out of a hive_type, so an enum of another size would lose bits
// or be read past its end.
static_assert(sizeof(hive_type) == sizeof(uint32_t));

Error hive_error(std::string_view what) {
    // errno is read before the message is built, since an allocation may change it. Zero means no
    // OS cause is known, and the error then carries the text alone.
    const int e = errno;
    if (e == 0) return Error(std::string(what));
    return Error(std::string(what), Error::os(e));
}

bool is_text_type(uint32_t t) { return t == hive_t_REG_SZ || t == hive_t_REG_EXPAND_SZ; }

}  // namespace

// Owns the parser handle and the memory file. Both start at values that mean "none", so an early
// return from open releases just what was acquired by then.
struct OfflineHive::Impl {
    hive_h* h = nullptr;
    int fd = -1;
    ~Impl() {
        if (h != nullptr) hivex_close(h);
        if (fd >= 0) ::close(fd);
    }

    Result<std::optional<hive_value_h>> value(Node node, std::string_view name) const {
        // hivex answers 0 both for a name that is not there and for a failure, and only errno
        // tells them apart. It is cleared first so that an older error cannot turn an absent value
        // into a failure.
        errno = 0;
        const std::string n(name);
        hive_value_h v = hivex_node_get_value(h, static_cast<hive_node_h>(node), n.c_str());
        if (v == 0) {
            if (errno != 0) return std::unexpected(hive_error("value unreadable"));
            return std::optional<hive_value_h>();
        }
        return std::optional<hive_value_h>(v);
    }

    // The type as a number: a damaged hive may hold any 32 bits there, which
    // the parser's enum cannot stand for.
    Result<std::pair<uint32_t, size_t>> type_of(hive_value_h v) const {
        hive_type t{};
        size_t len = 0;
        if (hivex_value_type(h, v, &t, &len) != 0) return std::unexpected(hive_error("value type unreadable"));
        uint32_t raw = 0;
        std::memcpy(&raw, &t, sizeof raw);
        return std::pair{raw, len};
    }
};

OfflineHive::OfflineHive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defined here because Impl is complete here, as
// deleting it requires. A moved-from hive has no Impl, so it may only be destroyed or assigned to.
OfflineHive::OfflineHive(OfflineHive&&) noexcept = default;
OfflineHive& OfflineHive::operator=(OfflineHive&&) noexcept = default;
OfflineHive::~OfflineHive() = default;

Result<OfflineHive> OfflineHive::open(std::string_view bytes, Check check) {
    if (check == Check::Strict) KX_TRY(check_hive_base_block(bytes));
    auto impl = std::make_unique<Impl>();
    impl->fd = ::memfd_create("kibrax-hive", MFD_CLOEXEC);
    if (impl->fd < 0) return std::unexpected(Error::os(errno, "memory file for the hive"));
    // One write may take only part of the bytes: if 4096 of 10000 are taken, the next starts at
    // offset 4096 with 5904 left. A signal repeats the same piece, while a write of nothing fails,
    // so the loop cannot spin forever.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(impl->fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(Error::os(errno, "memory file for the hive"));
        done += static_cast<size_t>(n);
    }
    // hivex_open takes a path, so the descriptor is named through /proc: descriptor 7 becomes
    // /proc/self/fd/7. Opening that name starts at offset 0, although the writes left this
    // descriptor at the end.
    const std::string name = "/proc/self/fd/" + std::to_string(impl->fd);
    errno = 0;
    impl->h = hivex_open(name.c_str(), check == Check::Strict ? 0 : HIVEX_OPEN_UNSAFE);
    if (impl->h == nullptr) return std::unexpected(hive_error("the hive parser refused the file"));
    return OfflineHive(std::move(impl));
}

Result<OfflineHive::Node> OfflineHive::root() const {
    errno = 0;
    hive_node_h r = hivex_root(impl_->h);
    if (r == 0) return std::unexpected(hive_error("root key unreadable"));
    return static_cast<Node>(r);
}

Result<std::optional<OfflineHive::Node>> OfflineHive::find(Node node, std::string_view path) const {
    size_t steps = 0;
    size_t start = 0;
    while (start <= path.size()) {
        // For "A\B" the first cut is 1, giving step "A"; the next search starts at 2, finds no
        // separator and gives "B". Leading, doubled and trailing separators give empty steps,
        // which are skipped, so an empty path returns the starting node itself.
        size_t cut = path.find('\\', start);
        std::string_view step = path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (!step.empty()) {
            if (++steps > kMaxPathSteps) return fail("key path too deep");
            errno = 0;
            const std::string name(step);
            hive_node_h child = hivex_node_get_child(impl_->h, static_cast<hive_node_h>(node), name.c_str());
            if (child == 0) {
                // A step that is not there ends the walk with an empty optional; only a set errno
                // makes it an error.
                if (errno != 0) return std::unexpected(hive_error("subkeys unreadable"));
                return std::optional<Node>();
            }
            node = static_cast<Node>(child);
        }
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return std::optional<Node>(node);
}

Result<std::vector<OfflineHive::Node>> OfflineHive::children(Node node, size_t max_children) const {
    errno = 0;
    // The count is asked for first, so that a folder with too many subkeys is refused before its
    // list is built.
    const size_t count = hivex_node_nr_children(impl_->h, static_cast<hive_node_h>(node));
    if (count == 0 && errno != 0) return std::unexpected(hive_error("subkeys unreadable"));
    if (count > max_children) return fail("{} subkeys, more than {}", count, max_children);
    std::vector<Node> out;
    if (count == 0) return out;
    hive_node_h* list = hivex_node_children(impl_->h, static_cast<hive_node_h>(node));
    if (list == nullptr) return std::unexpected(hive_error("subkeys unreadable"));
    // The list ends with a 0 entry and belongs to the caller, hence the free below. The second
    // bound holds even if the list is longer than the count said.
    for (size_t i = 0; list[i] != 0 && i < max_children; ++i) out.push_back(static_cast<Node>(list[i]));
    std::free(list);
    return out;
}

Result<std::optional<std::string>> OfflineHive::value_text(Node node, std::string_view name) const {
    auto v = KX_TRY(impl_->value(node, name));
    if (!v.has_value()) return std::optional<std::string>();
    auto [type, len] = KX_TRY(impl_->type_of(*v));
    (void)len;
    // A value of another type is an error, not an absent value, so callers can tell the two apart.
    if (!is_text_type(type)) return fail("value {} is not a text", name);
    errno = 0;
    char* s = hivex_value_string(impl_->h, *v);
    if (s == nullptr) return std::unexpected(hive_error("value unreadable"));
    std::string out(s);
    std::free(s);
    return std::optional<std::string>(std::move(out));
}

Result<std::optional<uint32_t>> OfflineHive::value_dword(Node node, std::string_view name) const {
    auto v = KX_TRY(impl_->value(node, name));
    if (!v.has_value()) return std::optional<uint32_t>();
    auto [type, len] = KX_TRY(impl_->type_of(*v));
    if ((type != hive_t_REG_DWORD && type != hive_t_REG_DWORD_BIG_ENDIAN) || len != 4)
        return fail("value {} is not a 32-bit number", name);
    errno = 0;
    const int32_t n = hivex_value_dword(impl_->h, *v);
    // -1 is also what a stored 0xFFFFFFFF reads as. With errno still 0 it is that number, and the
    // cast below gives back 4294967295.
    if (n == -1 && errno != 0) return std::unexpected(hive_error("value unreadable"));
    return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

Result<std::optional<std::vector<uint8_t>>> OfflineHive::value_bytes(Node node, std::string_view name,
                                                                       size_t max_bytes) const {
    auto v = KX_TRY(impl_->value(node, name));
    if (!v.has_value()) return std::optional<std::vector<uint8_t>>();
    auto [type, len] = KX_TRY(impl_->type_of(*v));
    // The length is checked before hivex allocates a copy of the data. The type is not checked:
    // the raw bytes of any type are returned.
    if (len > max_bytes) return fail("value {} holds {} bytes, more than {}", name, len, max_bytes);
    (void)type;
    hive_type t{};
    size_t got = 0;
    errno = 0;
    char* data = hivex_value_value(impl_->h, *v, &t, &got);
    if (data == nullptr) return std::unexpected(hive_error("value unreadable"));
    std::vector<uint8_t> out(data, data + std::min(got, max_bytes));
    std::free(data);
    return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace kibrax::platform
