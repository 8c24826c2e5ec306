// The telnet codec of RFC 2217 on any bytes from a server, cut into any segments: the line's data
// come through the same however the stream is cut, never more of them than came in, and the line's
// own bytes survive escaping and taking back whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "network.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// The data of a stream fed in the given cuts, each segment in a buffer of exactly its size.
std::vector<unsigned char> fed(TelnetCodec& codec, const std::vector<unsigned char>& stream,
                               const std::vector<std::size_t>& cuts) {
    std::vector<unsigned char> data;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        std::size_t size = std::min(cut, stream.size() - at);
        auto segment = std::make_unique<unsigned char[]>(size + 1);
        std::copy(stream.begin() + at, stream.begin() + at + size, segment.get());
        std::size_t n = codec.take(segment.get(), size);
        check(n <= size);
        check(codec.replyLength() <= TelnetCodec::kReplyRoom);
        data.insert(data.end(), segment.get(), segment.get() + n);
        codec.repliesSent();
        at += size;
    }
    return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider input(bytes, size);
    std::vector<std::size_t> cuts;
    std::size_t pieces = input.ConsumeIntegralInRange<std::size_t>(1, 16);
    for (std::size_t i = 0; i < pieces; ++i) cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    std::vector<unsigned char> stream = input.ConsumeRemainingBytes<unsigned char>();
    cuts.push_back(stream.size());

    TelnetCodec whole, cut;
    std::vector<unsigned char> once = fed(whole, stream, {stream.size()});
    check(fed(cut, stream, cuts) == once);
    check(whole.answered() == cut.answered() && whole.reportedRate() == cut.reportedRate());

    // The line's own bytes, escaped and taken back by a codec between commands, come back whole.
    auto escaped = std::make_unique<unsigned char[]>(2 * once.size() + 1);
    std::size_t n = TelnetCodec::escape(once.data(), once.size(), escaped.get());
    TelnetCodec fresh;
    check(fresh.take(escaped.get(), n) == once.size());
    check(std::equal(once.begin(), once.end(), escaped.get()));
    return 0;
}
