// The signal catalogue and the command operations, run against a transport that records each
// request and plays back a chosen outcome.
#include "exchange.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Signal catalogue

TEST(SignalCatalogue, EveryEntryInOrder) {
    struct Entry {
        int code;
        int type;
        const char* abbrev;
        const char* message;
    };
    // The order of the rows matters, since the loop below compares them with Signal::p index by
    // index. The five codes of type 0 come first, then the five of type 1.
    const Entry entries[] = {
        {135, 0, "ACK", "Successful data transmission"},
        {165, 0, "NOD", "Required data are not ready"},
        {180, 0, "ACN", "This command does not exist"},
        {195, 0, "ACY", "Acknowledgement of existing command"},
        {210, 0, "ACW", "Command can't be executed now"},
        {132, 1, "DSC", "Module doesn't respond"},
        {150, 1, "NAK", "Broken packet was received"},
        {134, 1, "COL", "Transmission error or packets collision"},
        {144, 1, "UND", "Unexpected data instead of signal "},
        {131, 1, "EER", "General exchange error"},
    };
    // This is an assertion that ends the test, because the loop would read past the end of
    // Signal::p if that list were the shorter one.
    ASSERT_EQ(std::size(Signal::p), std::size(entries));
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(e.abbrev);
        EXPECT_EQ(Signal::p[i].first, e.code);
        EXPECT_EQ(Signal::p[i].second.abbrev, e.abbrev);
        EXPECT_EQ(Signal::type(e.code), e.type);
        EXPECT_EQ(Signal::abbrev(e.code), e.abbrev);
        EXPECT_EQ(Signal::message(e.code), e.message);
    }
    // The message of 144 ends in a space, and that space is part of the text. The length of 34
    // counts it, so trimming the message breaks this check.
    EXPECT_EQ(Signal::message(144).size(), 34u);
}

TEST(SignalCatalogue, UnknownCodesLookUpAsGeneralError) {
    // The codes lie below, between and above the catalogued ones, 133 for instance between DSC and
    // COL, and include negative numbers and one beyond a byte. The lookup must fall back for all
    // of them instead of failing.
    for (int code : {0, 7, 31, 128, 129, 133, 200, 255, 256, -1, -131}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Signal::abbrev(code), "EER");
        EXPECT_EQ(Signal::message(code), "General exchange error");
        EXPECT_EQ(Signal::type(code), 1);
    }
    // Lookups of unknown codes must not grow the map.
    EXPECT_EQ(Signal::sg.size(), 10u);
}

TEST(ErrorTypes, CarryTheirTextAndAreRuntimeErrors) {
    // The parameter is auto so that the throw keeps the exact error type. Taking a
    // std::runtime_error by value would slice the error and prove nothing about its base class.
    auto caught_as_runtime_error = [](auto error) {
        try {
            throw error;
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(caught_as_runtime_error(BaseRS485::ErrSignal("NOD")), "NOD");
    EXPECT_EQ(caught_as_runtime_error(BaseRS485::ErrFatal("Unexpected end of file")), "Unexpected end of file");
    EXPECT_EQ(caught_as_runtime_error(BaseRS485::ErrDriver("driver")), "driver");
    EXPECT_THROW(throw BaseRS485::ErrSignal("EER"), std::exception);
}

// ---------------------------------------------------------------------------------------------
// Command operations

// Records every call of transaction and answers with a chosen outcome, copying `answer` to rx.
class RecordingTransport : public BaseRS485 {
public:
    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                    std::size_t rxLen) override {
        // The call is recorded before the failure is raised, so a test can still see that a
        // failing exchange was attempted, and how often.
        ++calls;
        request.assign(tx, tx + txLen);
        // Comparing the pointers shows whether the operation built its request in the transport's
        // own buffer, which comparing the bytes could not tell.
        requestFromTxBuf = tx == txBuf;
        replyToRxBuf = rx == rxBuf;
        replyCapacity = rxLen;
        if (!failure.empty()) throw ErrFatal(failure);
        // The answer is copied whole and rxLen is just recorded, so a test must choose an answer
        // that fits the reply buffer. The outcome is returned independently of it, and keeping the
        // two consistent is up to the test.
        std::copy(answer.begin(), answer.end(), rx);
        return outcome;
    }
    std::string protocol() override { return "recording"; }
    int readData(unsigned int&, unsigned int&, unsigned short*, std::size_t) override { return 0; }

    // Answers with `count` data bytes 0x10, 0x11, ...
    void answerData(int count) {
        // The outcome of a data answer is its byte count, so answerData(3) returns 3 and leaves
        // 0x10, 0x11, 0x12 in rx. Rising values make a lost or swapped byte visible.
        outcome = count;
        answer.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) answer[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x10 + i);
    }
    void answerBytes(const std::vector<unsigned char>& data) {
        outcome = static_cast<int>(data.size());
        answer = data;
    }
    void answerSignal(int code) {
        outcome = code;
        // A signal brings no data. Without the clear, bytes from an earlier answer would still be
        // copied to rx.
        answer.clear();
    }

    // The default is ACK, with which the send operations return normally and the ask operations
    // raise ErrSignal.
    int outcome = 135;
    std::vector<unsigned char> answer;
    std::string failure;  // when set, transaction raises ErrFatal with this text

    int calls = 0;
    std::vector<unsigned char> request;
    bool requestFromTxBuf = false;
    bool replyToRxBuf = false;
    std::size_t replyCapacity = 0;
};

using Bytes = std::vector<unsigned char>;
using Operation = std::function<void(BaseRS485&)>;

TEST(CommandOperations, WriteTheirRequestAndMakeOneExchange) {
    struct Case {
        const char* name;
        Operation call;
        Bytes request;
    };
    // A request is address, command, then arguments, with words low byte first: 0x1234 goes out as
    // 34 12. Negative numbers are written as their two's complement bytes, so -2 becomes FE FF. In
    // sendData the count rules, not the size of the list: count 2 of three bytes sends two. 0xC0
    // and 0xDB pass through askRaw unchanged, as the request carries no framing at this stage.
    const Case cases[] = {
        {"askByte", [](BaseRS485& t) { t.askByte(5, AByte{0x10}); }, {0x05, 0x10}},
        {"askWord", [](BaseRS485& t) { t.askWord(5, AWord{0x11}); }, {0x05, 0x11}},
        {"askLong", [](BaseRS485& t) { t.askLong(5, ALong{0x12}); }, {0x05, 0x12}},
        {"askData", [](BaseRS485& t) { t.askData(5, AData{0x13}); }, {0x05, 0x13}},
        {"command -1 as its unsigned byte", [](BaseRS485& t) { t.askByte(255, AByte{-1}); }, {0xFF, 0xFF}},
        {"command -128", [](BaseRS485& t) { t.askByte(0, AByte{-128}); }, {0x00, 0x80}},
        {"askRaw", [](BaseRS485& t) { t.askRaw({0x07, 0xC0, 0xDB, 0x00}); }, {0x07, 0xC0, 0xDB, 0x00}},
        {"askRaw empty", [](BaseRS485& t) { t.askRaw({}); }, {}},
        {"sendSimpleCommand", [](BaseRS485& t) { t.sendSimpleCommand(5, SComm{7}); }, {0x05, 0x07}},
        {"sendByteCommand", [](BaseRS485& t) { t.sendByteCommand(5, SByte{7}, 0x41); }, {0x05, 0x07, 0x41}},
        {"sendByteCommand negative", [](BaseRS485& t) { t.sendByteCommand(5, SByte{7}, -1); }, {0x05, 0x07, 0xFF}},
        {"sendWordCommand", [](BaseRS485& t) { t.sendWordCommand(5, SWord{7}, 0x1234); }, {0x05, 0x07, 0x34, 0x12}},
        {"sendWordCommand negative", [](BaseRS485& t) { t.sendWordCommand(5, SWord{7}, -2); }, {0x05, 0x07, 0xFE, 0xFF}},
        {"sendData", [](BaseRS485& t) { t.sendData(9, SData{3}, {0xAA, 0xBB, 0xCC}); }, {0x09, 0x03, 0xAA, 0xBB, 0xCC}},
        {"sendData empty", [](BaseRS485& t) { t.sendData(9, SData{0}, {}); }, {0x09, 0x00}},
        {"sendData count below size", [](BaseRS485& t) { t.sendData(9, SData{2}, {0xAA, 0xBB, 0xCC}); }, {0x09, 0x02, 0xAA, 0xBB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new transport, so that calls must be exactly 1 and nothing recorded by
        // an earlier case can satisfy the checks.
        RecordingTransport t;
        try {
            c.call(t);
        } catch (const BaseRS485::ErrSignal&) {
            // The acknowledgement the fake answers with is no result for the ask operations;
            // only the request matters here.
        }
        EXPECT_EQ(t.calls, 1);
        EXPECT_EQ(t.request, c.request);
        EXPECT_TRUE(t.requestFromTxBuf);
        EXPECT_TRUE(t.replyToRxBuf);
        EXPECT_EQ(t.replyCapacity, 128u);
    }
}

// Cut down to a byte, these numbers would still make valid requests, but to the wrong place:
// address 261 would become module 5 and command 0x111 would become 0x11. They have to be refused
// before the exchange. Commands run from -128 to 255 because a byte may be written signed or
// unsigned.
TEST(CommandOperations, RefuseNumbersThatDoNotFitTheirFieldsWithNothingSent) {
    struct Case {
        const char* name;
        Operation call;
        const char* text;
    };
    const Case cases[] = {
        {"address 256", [](BaseRS485& t) { t.askByte(256, AByte{0x10}); }, "address 256 is outside 0..255"},
        {"address 261 of a send", [](BaseRS485& t) { t.sendSimpleCommand(261, SComm{1}); }, "address 261 is outside 0..255"},
        {"command 0x111", [](BaseRS485& t) { t.askWord(5, AWord{0x111}); }, "command 273 is outside -128..255"},
        {"command -129", [](BaseRS485& t) { t.sendByteCommand(5, SByte{-129}, 1); }, "command -129 is outside -128..255"},
        {"sendData address", [](BaseRS485& t) { t.sendData(300, SData{0}, {}); }, "address 300 is outside 0..255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport t;
        try {
            c.call(t);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(t.calls, 0);
    }
}

// Either a result or the text of the ErrSignal raised.
struct Expected {
    // When value is empty the call must raise ErrSignal with the text in error; otherwise error is
    // not looked at.
    std::optional<int> value;
    std::string error;
};
Expected returns(int value) { return {value, ""}; }
Expected raises(const char* text) { return {std::nullopt, text}; }

TEST(CommandOperations, TurnOutcomesIntoResultsOrSignalErrors) {
    using IntOperation = std::function<int(BaseRS485&)>;
    // The wrappers fix the arguments and bring the operations to one signature, since in this
    // table it is the transport's outcome that varies. The numbers passed play no part in the
    // results.
    const IntOperation askByte = [](BaseRS485& t) { return t.askByte(1, AByte{2}); };
    const IntOperation askWord = [](BaseRS485& t) { return t.askWord(1, AWord{2}); };
    const IntOperation askLong = [](BaseRS485& t) { return t.askLong(1, ALong{2}); };
    const IntOperation sendSimple = [](BaseRS485& t) { return t.sendSimpleCommand(1, SComm{2}); };
    const IntOperation sendByte = [](BaseRS485& t) { return t.sendByteCommand(1, SByte{2}, 3); };
    const IntOperation sendWord = [](BaseRS485& t) { return t.sendWordCommand(1, SWord{2}, 3); };
    const IntOperation sendData = [](BaseRS485& t) { return t.sendData(1, SData{1}, {3}); };

    struct Case {
        const char* name;
        IntOperation call;
        int outcome;      // a data count or a signal code
        Bytes data;       // the data bytes of a data answer
        Expected expected;
    };
    // An ask operation takes just the byte count of its own type; another count raises EER, and a
    // signal raises its own name. Words are unsigned, so FF FF is 65535, while longs are 24-bit
    // signed: 00 00 80 is 0x800000, or -8388608. A send returns 0 for ACK and ACY and 1 for ACW.
    // It raises on other signals and also on data, even on an empty data frame with outcome 0.
    const Case cases[] = {
        {"askByte 0xFF", askByte, 1, {0xFF}, returns(255)},
        {"askByte 0x00", askByte, 1, {0x00}, returns(0)},
        {"askByte two bytes", askByte, 2, {1, 2}, raises("EER")},
        {"askByte no bytes", askByte, 0, {}, raises("EER")},
        {"askByte NOD", askByte, 165, {}, raises("NOD")},
        {"askByte no answer", askByte, 132, {}, raises("DSC")},
        {"askByte broken answer", askByte, 131, {}, raises("EER")},
        {"askByte ACK", askByte, 135, {}, raises("ACK")},
        {"askByte code outside catalogue", askByte, 200, {}, raises("EER")},
        {"askWord 0x1234", askWord, 2, {0x34, 0x12}, returns(0x1234)},
        {"askWord 0xFFFF", askWord, 2, {0xFF, 0xFF}, returns(65535)},
        {"askWord one byte", askWord, 1, {0x34}, raises("EER")},
        {"askWord three bytes", askWord, 3, {1, 2, 3}, raises("EER")},
        {"askWord ACN", askWord, 180, {}, raises("ACN")},
        {"askLong most negative", askLong, 3, {0x00, 0x00, 0x80}, returns(-8388608)},
        {"askLong most positive", askLong, 3, {0xFF, 0xFF, 0x7F}, returns(8388607)},
        {"askLong -1", askLong, 3, {0xFF, 0xFF, 0xFF}, returns(-1)},
        {"askLong 1", askLong, 3, {0x01, 0x00, 0x00}, returns(1)},
        {"askLong -2 low byte first", askLong, 3, {0xFE, 0xFF, 0xFF}, returns(-2)},
        {"askLong two bytes", askLong, 2, {1, 2}, raises("EER")},
        {"askLong NAK", askLong, 150, {}, raises("NAK")},
        {"sendSimpleCommand ACK", sendSimple, 135, {}, returns(0)},
        {"sendSimpleCommand ACY", sendSimple, 195, {}, returns(0)},
        {"sendSimpleCommand ACW", sendSimple, 210, {}, returns(1)},
        {"sendSimpleCommand NOD", sendSimple, 165, {}, raises("NOD")},
        {"sendSimpleCommand ACN", sendSimple, 180, {}, raises("ACN")},
        {"sendSimpleCommand COL", sendSimple, 134, {}, raises("COL")},
        {"sendSimpleCommand UND", sendSimple, 144, {}, raises("UND")},
        {"sendSimpleCommand data frame", sendSimple, 0, {}, raises("EER")},
        {"sendSimpleCommand data bytes", sendSimple, 2, {1, 2}, raises("EER")},
        {"sendSimpleCommand no answer", sendSimple, 132, {}, raises("DSC")},
        {"sendSimpleCommand code outside catalogue", sendSimple, 255, {}, raises("EER")},
        {"sendByteCommand ACY", sendByte, 195, {}, returns(0)},
        {"sendByteCommand ACW", sendByte, 210, {}, returns(1)},
        {"sendByteCommand NOD", sendByte, 165, {}, raises("NOD")},
        {"sendWordCommand ACK", sendWord, 135, {}, returns(0)},
        {"sendWordCommand ACW", sendWord, 210, {}, returns(1)},
        {"sendWordCommand data", sendWord, 1, {7}, raises("EER")},
        {"sendData ACK", sendData, 135, {}, returns(0)},
        {"sendData ACW", sendData, 210, {}, returns(1)},
        {"sendData broken answer", sendData, 131, {}, raises("EER")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport t;
        // Outcome and bytes are set directly, not through the helpers, because the rows give both
        // and a helper would derive one from the other.
        t.outcome = c.outcome;
        t.answer = c.data;
        if (c.expected.value) {
            EXPECT_EQ(c.call(t), *c.expected.value);
        } else {
            try {
                // Reaching the next line means the operation accepted an outcome it should have
                // raised. The result is printed to show what it made of it.
                int result = c.call(t);
                ADD_FAILURE() << "returned " << result << " instead of raising " << c.expected.error;
            } catch (const BaseRS485::ErrSignal& e) {
                EXPECT_EQ(std::string(e.what()), c.expected.error);
            }
        }
    }
}

TEST(CommandOperations, DataOperationsSplitDataFromSignalsAt32) {
    using DataOperation = std::function<Bytes(BaseRS485&)>;
    // The two operations differ on NOD: askData treats it as an empty result, whereas askRaw
    // raises it. A caller of askData therefore can't tell NOD from a data answer without bytes.
    const DataOperation askData = [](BaseRS485& t) { return t.askData(1, AData{2}); };
    const DataOperation askRaw = [](BaseRS485& t) { return t.askRaw({1, 2}); };

    struct Case {
        const char* name;
        DataOperation call;
        int outcome;  // a data count (answered with bytes 0x10, 0x11, ...) or a signal code
        std::optional<std::size_t> returnedSize;  // else ErrSignal with `error`
        const char* error;
    };
    // Counts up to 31 are data. From 32 on the outcome is looked up as a signal, so 32 and 124,
    // which are not in the catalogue, raise EER even though the transport did deliver that many
    // bytes.
    const Case cases[] = {
        {"askData 31 bytes", askData, 31, 31, ""},
        {"askData 1 byte", askData, 1, 1, ""},
        {"askData no bytes", askData, 0, 0, ""},
        {"askData NOD", askData, 165, 0, ""},
        {"askData 32 bytes", askData, 32, std::nullopt, "EER"},
        {"askData 124 bytes", askData, 124, std::nullopt, "EER"},
        {"askData ACK", askData, 135, std::nullopt, "ACK"},
        {"askData no answer", askData, 132, std::nullopt, "DSC"},
        {"askData code outside catalogue", askData, 129, std::nullopt, "EER"},
        {"askRaw 31 bytes", askRaw, 31, 31, ""},
        {"askRaw no bytes", askRaw, 0, 0, ""},
        {"askRaw NOD", askRaw, 165, std::nullopt, "NOD"},
        {"askRaw 32 bytes", askRaw, 32, std::nullopt, "EER"},
        {"askRaw ACW", askRaw, 210, std::nullopt, "ACW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport t;
        // The split at 128 belongs to the fake, not to the operations, which split at 32. It lets
        // the rows with 32 and 124 bytes put real data in the buffer, so that it is the operation
        // that has to turn them down.
        if (c.outcome < 128) t.answerData(c.outcome);
        else t.answerSignal(c.outcome);
        if (c.returnedSize) {
            Bytes data = c.call(t);
            EXPECT_EQ(data.size(), *c.returnedSize);
            // The bytes returned are the answer's, in order.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), t.answer.begin()));
        } else {
            try {
                Bytes data = c.call(t);
                ADD_FAILURE() << "returned " << data.size() << " bytes instead of raising " << c.error;
            } catch (const BaseRS485::ErrSignal& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(CommandOperations, TransportFailurePassesThroughAndTransportStaysUsable) {
    // The operations chosen cover both directions and requests of two to four bytes, so the
    // follow-up request below is compared against buffers that held different lengths before.
    const Operation operations[] = {
        [](BaseRS485& t) { t.askByte(1, AByte{2}); },
        [](BaseRS485& t) { t.askData(1, AData{2}); },
        [](BaseRS485& t) { t.askRaw({1, 2, 3}); },
        [](BaseRS485& t) { t.sendWordCommand(1, SWord{2}, 3); },
        [](BaseRS485& t) { t.sendData(1, SData{2}, {3, 4}); },
    };
    for (const Operation& call : operations) {
        RecordingTransport t;
        t.failure = "Input/output error";
        try {
            call(t);
            ADD_FAILURE() << "no exception";
        } catch (const BaseRS485::ErrFatal& e) {
            EXPECT_STREQ(e.what(), "Input/output error");
        }
        // One call means the operation does not try again by itself when the transport fails.
        EXPECT_EQ(t.calls, 1);

        // The same object is used again on purpose. A failed exchange must leave nothing behind:
        // after a request such as 01 02 03 04 the next one has to be exactly 05 10, with no tail
        // from the longer one.
        t.failure.clear();
        t.answerBytes({0x2A});
        EXPECT_EQ(t.askByte(5, AByte{0x10}), 0x2A);
        EXPECT_EQ(t.request, (Bytes{0x05, 0x10}));
    }
}

// Requests that do not fit the 128-byte request buffer never reach the transport.
TEST(CommandOperations, OversizeRequestsAreRefusedBeforeTheExchange) {
    struct Case {
        const char* name;
        Operation call;
        std::size_t requestLength;  // 0: refused
    };
    // The limit counts the address and command: 126 data bytes make a request of 128 and pass,
    // while 127 make 129 and are refused. A count above the size of the data would read past its
    // end, and a negative one has no meaning as a length; both are refused with the same text as a
    // request that is too long.
    const Case cases[] = {
        {"askRaw 128 bytes", [](BaseRS485& t) { t.askRaw(Bytes(128, 0x11)); }, 128},
        {"askRaw 129 bytes", [](BaseRS485& t) { t.askRaw(Bytes(129, 0x11)); }, 0},
        {"askRaw 1000 bytes", [](BaseRS485& t) { t.askRaw(Bytes(1000, 0x11)); }, 0},
        {"sendData 126 bytes", [](BaseRS485& t) { t.sendData(1, SData{126}, Bytes(126, 0x11)); }, 128},
        {"sendData 127 bytes", [](BaseRS485& t) { t.sendData(1, SData{127}, Bytes(127, 0x11)); }, 0},
        {"sendData count above size", [](BaseRS485& t) { t.sendData(1, SData{4}, Bytes(3, 0x11)); }, 0},
        {"sendData count on empty data", [](BaseRS485& t) { t.sendData(1, SData{1}, {}); }, 0},
        {"sendData negative count", [](BaseRS485& t) { t.sendData(1, SData{-1}, Bytes(3, 0x11)); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport t;
        // With ACK as the outcome, sendData returns normally, and the one expected exception of
        // the accepted rows is askRaw's ErrSignal.
        t.answerSignal(135);
        if (c.requestLength > 0) {
            try {
                c.call(t);
            } catch (const BaseRS485::ErrSignal&) {
                // askRaw does not accept the acknowledgement; the request went out all the same.
            }
            EXPECT_EQ(t.calls, 1);
            EXPECT_EQ(t.request.size(), c.requestLength);
        } else {
            try {
                c.call(t);
                ADD_FAILURE() << "not refused";
            } catch (const BaseRS485::ErrFatal& e) {
                EXPECT_STREQ(e.what(), "Request too long");
            }
            // The refusal comes while the request is being built, so transaction is not entered at
            // all.
            EXPECT_EQ(t.calls, 0);
        }
    }
}

// What a call raised: "invalid_argument: TEXT" or "ErrFatal: TEXT"; "" when it returned.
std::string refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const BaseRS485::ErrFatal& e) {
        return std::string("ErrFatal: ") + e.what();
    }
    return "";
}

// Each request builder refuses what its blocking operation refuses, with the same error, and the
// operation then sends nothing. The arguments of sendByteCommand and sendWordCommand are a char
// and a short, which cannot be out of range: those rows have no blocking call.
TEST(RequestBuilders, RefuseWhatTheBlockingOperationsRefuse) {
    using Build = std::function<std::size_t(unsigned char*)>;
    // These are static so that the lambdas in the table can use them without a capture. They also
    // have to outlive the pointers the builders are given.
    static const Bytes data127(127, 0x11), data129(129, 0x11);
    struct Case {
        const char* name;
        Build build;
        Operation call;  // null: no blocking call can pass these numbers
        const char* refusal;
    };
    // The builders take plain integers, so they check arguments the blocking operations can't
    // receive out of range. The limits admit both signed and unsigned readings: -128 to 255 for a
    // byte and -32768 to 65535 for a word, which makes 256 and -32769 the first numbers refused
    // beyond one end of each.
    const Case cases[] = {
        {"address 256", [](unsigned char* tx) { return build_addressed(tx, 256, 0x10); },
         [](BaseRS485& t) { t.askByte(256, AByte{0x10}); }, "invalid_argument: address 256 is outside 0..255"},
        {"command 273", [](unsigned char* tx) { return build_addressed(tx, 5, 273); },
         [](BaseRS485& t) { t.askWord(5, AWord{273}); }, "invalid_argument: command 273 is outside -128..255"},
        {"byte command -129", [](unsigned char* tx) { return build_byte_command(tx, 5, -129, 1); },
         [](BaseRS485& t) { t.sendByteCommand(5, SByte{-129}, 1); },
         "invalid_argument: command -129 is outside -128..255"},
        {"word command 300", [](unsigned char* tx) { return build_word_command(tx, 5, 300, 1); },
         [](BaseRS485& t) { t.sendWordCommand(5, SWord{300}, 1); },
         "invalid_argument: command 300 is outside -128..255"},
        {"byte argument 256", [](unsigned char* tx) { return build_byte_command(tx, 5, 7, 256); }, nullptr,
         "invalid_argument: argument 256 is outside -128..255"},
        {"word argument -32769", [](unsigned char* tx) { return build_word_command(tx, 5, 7, -32769); }, nullptr,
         "invalid_argument: argument -32769 is outside -32768..65535"},
        {"data address 300", [](unsigned char* tx) { return build_data_command(tx, 300, 0, nullptr, 0); },
         [](BaseRS485& t) { t.sendData(300, SData{0}, {}); }, "invalid_argument: address 300 is outside 0..255"},
        {"data of 127 bytes", [](unsigned char* tx) { return build_data_command(tx, 1, 127, data127.data(), 127); },
         [](BaseRS485& t) { t.sendData(1, SData{127}, data127); }, "ErrFatal: Request too long"},
        {"data count above size", [](unsigned char* tx) { return build_data_command(tx, 1, 4, data127.data(), 3); },
         [](BaseRS485& t) { t.sendData(1, SData{4}, Bytes(3, 0x11)); }, "ErrFatal: Request too long"},
        {"raw of 129 bytes", [](unsigned char* tx) { return build_raw(tx, data129.data(), 129); },
         [](BaseRS485& t) { t.askRaw(data129); }, "ErrFatal: Request too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer has room for kRequestCapacity bytes and no more, while two rows ask for 129.
        // The builder must therefore check the length before it writes, not after.
        unsigned char tx[kRequestCapacity];
        EXPECT_EQ(refusal_of([&] { c.build(tx); }), c.refusal);
        // A row built with nullptr has an empty std::function, which tests as false; calling it
        // would raise std::bad_function_call.
        if (!c.call) continue;
        RecordingTransport t;
        EXPECT_EQ(refusal_of([&] { c.call(t); }), c.refusal);
        EXPECT_EQ(t.calls, 0);
    }
}

// Tests and callers count from these values: the counters and the trace start empty, and the wait
// for an answer is 10000 microseconds until setAnswerWindow changes it.
TEST(CommandOperations, NewTransportStartsClean) {
    RecordingTransport t;
    EXPECT_EQ(t.txCount, 0u);
    EXPECT_EQ(t.errCount, 0u);
    EXPECT_TRUE(t.logstr.empty());
    EXPECT_EQ(t.answerWindow(), 10000);
}

}  // namespace
