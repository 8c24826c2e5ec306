// Faults that fuzzing and the sanitizer runs found, kept as plain tests. The sanitizer build runs
// them too, where undefined behaviour stops the test.
#include <gtest/gtest.h>

#include <vector>

#include "varnsim.h"

namespace {

std::vector<std::uint8_t> answer_data(varnsim::Bus& bus, std::uint8_t address, std::uint8_t command) {
    std::vector<std::uint8_t> wire = varnsim::frameWire({address, command});
    varnsim::Plan plan;
    bus.serve(wire.data(), wire.size() - 1, plan);
    EXPECT_EQ(plan.verdict, varnsim::Plan::Verdict::Answered);
    return {plan.data, plan.data + plan.dataLen};
}

// An eight-byte integer answer reaches down to the lowest 64-bit value; the reader once negated
// that bound, which overflows.
TEST(FoundFaults, EightByteIntegersAtTheirBounds) {
    varnsim::Bus bus = varnsim::Bus::fromJson(R"({"modules": [{"address": 5, "commands": {
        "1": {"int": -2, "width": 8},
        "2": {"int": -9223372036854775808, "width": 8},
        "3": {"int": 9223372036854775807, "width": 8}}}]})");
    EXPECT_EQ(answer_data(bus, 5, 1), (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(answer_data(bus, 5, 2), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80}));
    EXPECT_EQ(answer_data(bus, 5, 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
}

// A data answer without data bytes: the reader once copied from the empty list's null pointer.
TEST(FoundFaults, DataAnswerWithoutBytes) {
    varnsim::Bus bus = varnsim::Bus::fromJson(R"({"modules": [{"address": 5, "commands": {"16": {"data": []}}}]})");
    EXPECT_EQ(answer_data(bus, 5, 16), std::vector<std::uint8_t>{});
}

}  // namespace
