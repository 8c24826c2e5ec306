// Frame codec: the SLIP decoder on any wire bytes, and any request encoded and decoded again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>

#include "answer_model.h"
#include "codec.h"

namespace {

// Buffers of exactly the size asked for, so that the sanitizer sees a single byte too many.
std::unique_ptr<unsigned char[]> exact(std::size_t size) { return std::make_unique<unsigned char[]>(size); }

void check(bool holds) {
    if (!holds) std::abort();
}

// The out-of-place call has to come first, because the in-place one overwrites the wire bytes. An
// output of the input's size is enough: no wire byte yields more than one decoded byte.
void decode(const std::vector<std::uint8_t>& wire) {
    std::size_t size = wire.size();
    auto in = exact(size);
    auto out = exact(size);
    std::copy(wire.begin(), wire.end(), in.get());
    int n = slip_unesc(in.get(), out.get(), static_cast<int>(size));

    std::vector<std::uint8_t> expected = model::unslip(wire.data(), size);
    check(n == static_cast<int>(expected.size()));
    check(std::equal(expected.begin(), expected.end(), out.get()));

    // In place, as both readers of the line decode.
    check(slip_unesc(in.get(), in.get(), static_cast<int>(size)) == n);
    check(std::equal(expected.begin(), expected.end(), in.get()));

    check(slip_unesc(in.get(), out.get(), 0) == 0);
}

void encode(const std::vector<std::uint8_t>& request) {
    auto frame = exact(kFrameMax);
    std::size_t wire = encode_frame(request.data(), request.size(), frame.get());

    std::uint8_t check_byte = model::crc8(request.data(), request.size());
    // CRC and end byte, plus one for each byte that needs escaping, the CRC included. The one-byte
    // request C0 has CRC 4E and so takes four bytes: DB DC 4E C0.
    std::size_t needed = request.size() + 1 + (check_byte == model::kEnd || check_byte == model::kEsc) + 1;
    for (std::uint8_t b : request) needed += b == model::kEnd || b == model::kEsc;
    // A frame that does not fit must be refused with 0. With nothing to escape, 126 request bytes
    // just fit and 127 do not.
    if (needed > kFrameMax) {
        check(wire == 0);
        return;
    }
    check(wire == needed);
    // The first end byte must be the last byte written, so none may stand unescaped in the request
    // or its CRC.
    check(std::find(frame.get(), frame.get() + wire, model::kEnd) == frame.get() + wire - 1);

    std::vector<std::uint8_t> raw = model::unslip(frame.get(), wire);
    check(raw.size() == request.size() + 1);
    check(std::equal(request.begin(), request.end(), raw.begin()));
    check(raw.back() == check_byte);
    // Running the CRC on over its own value leaves zero, as no final XOR is applied.
    check(crc(raw.data(), raw.size()) == 0);
}

// CRC-8 finds every error confined to one byte.
void damage(const std::vector<std::uint8_t>& bytes, std::size_t at, std::uint8_t flip) {
    // With flip 0 nothing would change, and the modulo below needs a non-empty vector.
    if (bytes.empty() || flip == 0) return;
    std::vector<std::uint8_t> damaged = bytes;
    damaged[at % bytes.size()] ^= flip;
    check(crc(damaged.data(), damaged.size()) != crc(bytes.data(), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // FuzzedDataProvider takes integers from the end of the input, so bytes is its front part.
    auto at = in.ConsumeIntegral<std::size_t>();
    auto flip = in.ConsumeIntegral<std::uint8_t>();
    std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();

    check(crc(bytes.data(), bytes.size()) == model::crc8(bytes.data(), bytes.size()));
    decode(bytes);
    encode(bytes);
    damage(bytes, at, flip);
    return 0;
}
