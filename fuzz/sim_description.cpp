// The simulator's description reader: any text. It either builds a bus or raises DescriptionError;
// a bus it builds answers requests to every module it describes.
#include <string>

#include "varnsim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    varnsim::Bus bus;
    try {
        bus = varnsim::Bus::fromJson(text, "fuzz");
    } catch (const varnsim::DescriptionError&) {
        return 0;
    }
    bus.summary();
    varnsim::Plan plan;
    for (unsigned address : {0u, 1u, 5u, 9u, 12u, 31u, 255u}) {
        for (unsigned command : {0u, 1u, 2u, 0x10u, 0x11u, 0x20u, 0x21u, 0xFFu}) {
            for (std::vector<std::uint8_t> payload : {std::vector<std::uint8_t>{}, {1}, {1, 2}, {1, 2, 3, 4}}) {
                std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(command)};
                raw.insert(raw.end(), payload.begin(), payload.end());
                std::vector<std::uint8_t> wire = varnsim::frameWire(raw);
                bus.serve(wire.data(), wire.size() - 1, plan);
            }
        }
    }
    return 0;
}
