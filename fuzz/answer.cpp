// The transaction's answer assembly: any stream of answer bytes, cut into any pieces as reads may
// deliver them, must come to what the whole stream at once gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "answer_model.h"
#include "codec.h"
#include "exchange_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::uint8_t> stream = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegral<std::uint16_t>());

    auto buffer = std::make_unique<unsigned char[]>(kFrameMax);  // exactly the exchange buffer
    AnswerCollector answer(buffer.get());
    int length = AnswerCollector::kMore;
    std::size_t taken = 0;
    // Reads that brought end bytes only before the answer began: the collector gives up after
    // kFrameMax of them, however the rest of the stream would have come out.
    std::size_t endOnlyReads = 0;
    bool begun = false;
    while (length == AnswerCollector::kMore && taken < stream.size()) {
        // What one read delivers: a piece of the stream's own choosing, never more than the room.
        std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, kFrameMax);
        std::size_t k = std::min({piece, answer.room(), stream.size() - taken});
        bool endsOnly = std::all_of(stream.begin() + taken, stream.begin() + taken + k,
                                    [](std::uint8_t b) { return b == END; });
        if (!begun && endsOnly) ++endOnlyReads;
        begun = begun || !endsOnly;
        std::memcpy(answer.space(), stream.data() + taken, k);
        taken += k;
        length = answer.take(k);
    }

    if (endOnlyReads == kFrameMax) {
        if (length != AnswerCollector::kOverflow) std::abort();
        return 0;
    }
    model::Answer expected = model::collect(stream.data(), stream.size());
    switch (expected.kind) {
        case model::Collected::kFrame:
            if (length != static_cast<int>(expected.raw.size()) ||
                !std::equal(expected.raw.begin(), expected.raw.end(), buffer.get()))
                std::abort();
            break;
        case model::Collected::kOverflow:
            if (length != AnswerCollector::kOverflow) std::abort();
            break;
        case model::Collected::kIncomplete:
            if (length != AnswerCollector::kMore) std::abort();
            break;
    }
    return 0;
}
