// The outside readers of zip_check.h.
#include "zip_check.h"

#include <future>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace kibrax::testing {

namespace {

// Prints one JSON object: at most 20 problems, and each name in hex, since stored bytes need not
// be valid UTF-8 and JSON text could not carry them. The local header is read from the raw file
// because zipfile reports the central directory's fields: the name and extra lengths sit at bytes
// 26 and 28 of its 30 fixed bytes. The extra field is walked by id and length: one entry of id 1
// and length 16 takes k from 0 to 20, the end. An uncaught exception exits non-zero, which the
// caller turns into a failure.
constexpr const char* kScript = R"PY(
import json, struct, sys, zipfile
path, attributes = sys.argv[1], sys.argv[2] == "1"
problems = []
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad is not None:
        problems.append("bad member " + bad)
    infos = z.infolist()
    with open(path, "rb") as raw:
        for i in infos:
            if not attributes:
                continue
            if i.compress_type != zipfile.ZIP_DEFLATED:
                problems.append(i.filename + ": method " + str(i.compress_type))
            if i.date_time != (1980, 1, 1, 0, 0, 0):
                problems.append(i.filename + ": time " + str(i.date_time))
            if i.external_attr != 0x81A40000:
                problems.append(i.filename + ": external attributes " + hex(i.external_attr))
            raw_name = i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437")
            try:
                utf8 = not raw_name.isascii() and raw_name.decode("utf-8") is not None
            except UnicodeDecodeError:
                utf8 = False
            if bool(i.flag_bits & 0x800) != utf8:
                problems.append(i.filename + ": name bit " + hex(i.flag_bits))
            raw.seek(i.header_offset)
            head = raw.read(30)
            if head[:4] != b"PK\x03\x04":
                problems.append(i.filename + ": no local header")
                continue
            nlen, xlen = struct.unpack("<HH", head[26:30])
            raw.seek(nlen, 1)
            extra = raw.read(xlen)
            ids, k = [], 0
            while k + 4 <= len(extra):
                fid, flen = struct.unpack("<HH", extra[k:k + 4])
                ids.append(fid)
                k += 4 + flen
            if 1 not in ids:
                problems.append(i.filename + ": no ZIP64 field in the local header")
# Names as their stored bytes: the UTF-8 flag says how zipfile decoded them.
names = [i.filename.encode("utf-8" if i.flag_bits & 0x800 else "cp437").hex() for i in infos]
print(json.dumps({"problems": problems[:20], "names": names}))
)PY";

}  // namespace

ZipOutsideView zip_outside_check(const std::string& host_path, bool attributes) {
    ZipOutsideView view;
    // Both readers go through every byte: run them side by side.
    auto unzip_run = std::async(std::launch::async, [&] { return platform::run({.program = "unzip", .args = {"-tq", host_path}}); });
    // Runs on the calling thread while unzip works on its own. The last argument reaches the
    // script as text, where only "1" turns the header checks on.
    auto py = platform::run({.program = "python3", .args = {"-c", kScript, host_path, attributes ? "1" : "0"}});
    // Waits for unzip before any return, as its lambda holds host_path by reference.
    auto unzip = unzip_run.get();
    if (!unzip.has_value()) return {"unzip did not start: " + unzip.error().message(), {}};
    // Does not return: Python's findings are added to the same text, so one call can report both
    // readers.
    if (!unzip->success()) view.failure += "unzip -t: " + unzip->out + unzip->err;
    if (!py.has_value()) return {"python3 did not start: " + py.error().message(), {}};
    if (!py->success()) {
        // Without a successful run there is no JSON to read, so names stays empty.
        view.failure += "python zipfile: " + py->err;
        return view;
    }
    nlohmann::json answer = nlohmann::json::parse(py->out);
    for (const auto& p : answer["problems"]) view.failure += p.get<std::string>() + "\n";
    for (const auto& n : answer["names"]) {
        const std::string hex = n.get<std::string>();
        std::string bytes;
        // Two hex digits make one byte: "c3a9" gives 0xC3 at i = 0 and 0xA9 at i = 2. Testing i +
        // 1 < size, not i < size - 1, keeps an empty name from wrapping the unsigned size.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        view.names.push_back(std::move(bytes));
    }
    return view;
}

}  // namespace kibrax::testing
