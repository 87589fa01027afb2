// The asset table over the page bytes linked in at build time.
#include "shell/assets.h"

#include <algorithm>

#include <brotli/decode.h>

extern "C" {
// Declared as arrays so that the names themselves are addresses; the end minus the start is the
// compressed size.
extern const unsigned char kibrax_page_br[];
extern const unsigned char kibrax_page_br_end[];
}

namespace kibrax::gui {

std::span<const Asset> embedded_assets() {
    // Static because the returned span points into it.
    static const Asset table[] = {
        {"/index.html", "text/html",
         std::span<const unsigned char>(kibrax_page_br, static_cast<size_t>(kibrax_page_br_end - kibrax_page_br))},
    };
    return table;
}

// The key must match exactly, leading slash included; the result points into the caller's table.
const Asset* find_asset(std::span<const Asset> table, std::string_view key) {
    for (const Asset& a : table)
        if (a.key == key) return &a;
    return nullptr;
}

Result<std::string> brotli_decode(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return fail("brotli: sem memória");
    std::string out;
    size_t in_left = data.size();
    const uint8_t* in = data.data();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t old = out.size();
        // Room for one turn: 10,000 input bytes ask for 65,536 and 100,000 ask for 400,000.
        out.resize(old + std::max<size_t>(data.size() * 4, 1 << 16));
        size_t out_left = out.size() - old;
        uint8_t* next = reinterpret_cast<uint8_t*>(out.data()) + old;
        r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next, nullptr);
        // Cuts the unused tail, so the next turn appends right after the decoded bytes.
        out.resize(out.size() - out_left);
    }
    BrotliDecoderDestroyInstance(st);
    // Input that ends early lands here too: the decoder asks for more, which ends the loop without
    // success.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return fail("brotli: dados corrompidos");
    return out;
}

}  // namespace kibrax::gui
