// Bus URLs and the telnet codec of RFC 2217, without a connection: what is a URL, what each one
// names or why it is refused, and the bytes the codec hands on, keeps or answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "network.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(BusUrl, SchemeMarksAUrlEverythingElseIsADevicePath) {
    const struct {
        const char* text;
        bool url;
    } cases[] = {
        {"tcp://h:1", true},       {"rfc2217://h:1", true}, {"udp://h:1", true},
        {"x+y.z-w://", true},      {"TCP://h:1", true},     {"/dev/ttyUSB0", false},
        {"./tcp://h:1", false},    {"1tcp://h:1", false},   {"tcp:/h:1", false},
        {"://h:1", false},         {"ttyUSB0", false},      {"/dev/serial/by-id/usb-FTDI:x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bus_url(c.text), c.url) << c.text;
}

// The parts come out normalised: the scheme is matched in either case, port 007 becomes "7", and
// the brackets of [::1] are gone from host but put back by text(), where the colons of the address
// would otherwise run into the port.
TEST(BusUrl, ServedSchemesGiveHostAndPort) {
    const struct {
        const char* url;
        BusAddress::Protocol protocol;
        const char* host;
        const char* port;
        const char* text;
    } cases[] = {
        {"tcp://127.0.0.1:2000", BusAddress::Protocol::RawTcp, "127.0.0.1", "2000", "127.0.0.1:2000"},
        {"rfc2217://bus-pi.local:4001", BusAddress::Protocol::Rfc2217, "bus-pi.local", "4001", "bus-pi.local:4001"},
        {"tcp://[::1]:65535", BusAddress::Protocol::RawTcp, "::1", "65535", "[::1]:65535"},
        {"RFC2217://h:1", BusAddress::Protocol::Rfc2217, "h", "1", "h:1"},
        {"tcp://h:007", BusAddress::Protocol::RawTcp, "h", "7", "h:7"},
    };
    for (const auto& c : cases) {
        BusAddress address = parse_bus_url(c.url);
        EXPECT_EQ(address.protocol, c.protocol) << c.url;
        EXPECT_EQ(address.host, c.host) << c.url;
        EXPECT_EQ(address.port, c.port) << c.url;
        EXPECT_EQ(address.text(), c.text) << c.url;
    }
}

TEST(BusUrl, MalformedOnesAreRefusedSayingWhy) {
    const struct {
        const char* url;
        const char* why;
    } cases[] = {
        {"udp://h:1", "unknown scheme 'udp'"},
        {"socket://h:1", "unknown scheme 'socket'"},
        {"tcp://:2000", "no host"},
        {"tcp://h", "no port"},
        {"tcp://h:", "no port"},
        {"tcp://h:0", "1 to 65535"},
        {"tcp://h:65536", "1 to 65535"},
        {"tcp://h:123456", "1 to 65535"},
        {"tcp://h:-1", "1 to 65535"},
        {"tcp://h:20x", "1 to 65535"},
        {"tcp://user@h:1", "user part"},
        {"tcp://user:pw@h:1", "user part"},
        {"tcp://h:1/", "nothing may follow"},
        {"tcp://h:1/dev/ttyUSB0", "nothing may follow"},
        {"rfc2217://h:1?baud=9600", "nothing may follow"},
        {"tcp://::1:2000", "brackets"},
        {"tcp://[::1", "unclosed"},
        {"tcp://[::1]", "no port"},
        {"tcp://", "no port"},
    };
    for (const auto& c : cases) {
        try {
            parse_bus_url(c.url);
            ADD_FAILURE() << c.url << " was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.url << ": " << e.what();
            // The message must quote the whole URL as it was given, besides the reason.
            EXPECT_NE(std::string(e.what()).find(c.url), std::string::npos) << e.what();
        }
    }
}

// The codec works in place: it moves the data bytes to the front of the buffer and returns how
// many there are, so the resize cuts off what is left behind. The buffer is passed by value, which
// keeps the caller's stream intact for a second codec.
Bytes take(TelnetCodec& codec, Bytes in) {
    in.resize(codec.take(in.data(), in.size()));
    return in;
}

// The bytes are copied out before repliesSent() tells the codec that they are gone. A second call
// therefore shows just the replies that arose since the first, which the negotiation test relies
// on.
Bytes replies(TelnetCodec& codec) {
    Bytes out(codec.replies(), codec.replies() + codec.replyLength());
    codec.repliesSent();
    return out;
}

constexpr unsigned char IAC = TelnetCodec::IAC, SB = TelnetCodec::SB, SE = TelnetCodec::SE;
constexpr unsigned char WILL = TelnetCodec::WILL, WONT = TelnetCodec::WONT, DO = TelnetCodec::DO,
                        DONT = TelnetCodec::DONT;

TEST(TelnetCodec, EscapeDoublesEveryIac) {
    const Bytes in = {0x05, 0xFF, 0xC0, 0xFF, 0xFF};
    // Ten bytes is the worst case for five of input, with all of them 0xFF. Here three are
    // doubled, giving eight.
    unsigned char out[10];
    std::size_t n = TelnetCodec::escape(in.data(), in.size(), out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{0x05, 0xFF, 0xFF, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(TelnetCodec, SubnegotiationCarriesItsValueEscaped) {
    const unsigned char rate[4] = {0x00, 0x01, 0xC2, 0x00};
    unsigned char out[16];
    std::size_t n = TelnetCodec::subnegotiation(TelnetCodec::SET_BAUDRATE, rate, 4, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{IAC, SB, 44, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}));
    // A value byte of 0xFF has to be doubled inside a subnegotiation too, or the receiver would
    // take it for the start of a command and lose the end of the value.
    const unsigned char all = 0xFF;
    n = TelnetCodec::subnegotiation(TelnetCodec::PURGE_DATA, &all, 1, out);
    EXPECT_EQ(Bytes(out, out + n), (Bytes{IAC, SB, 44, 12, 0xFF, 0xFF, IAC, SE}));
}

TEST(TelnetCodec, DataComesThroughWithCommandsRemovedAndIacMadeWhole) {
    TelnetCodec codec;
    EXPECT_EQ(take(codec, {0x05, 0x12, IAC, IAC, 0xC0}), (Bytes{0x05, 0x12, 0xFF, 0xC0}));
    // NOP and go-ahead carry nothing; a COM-PORT answer in the middle of a frame is taken out.
    EXPECT_EQ(take(codec, {0x01, IAC, 241, 0x02, IAC, 249, IAC, SB, 44, 112, 1, IAC, SE, 0x03}),
              (Bytes{0x01, 0x02, 0x03}));
    // An answer's code is its request's code plus 100, and answered() has one bit for each request
    // code: 112 answers request 12, PURGE_DATA, and sets bit 12.
    EXPECT_EQ(codec.answered(), 1U << 12);
}

TEST(TelnetCodec, CommandsCutBetweenSegmentsAreFinishedByTheNext) {
    // The same stream fed whole, and fed one byte at a time, gives the same data and answers.
    const Bytes stream = {0x05, IAC, IAC, 0x06, IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE,
                          IAC,  IAC, IAC, WILL, 0,    0x07, IAC, SB, 44, 101, IAC, IAC, 0, 0, 1, IAC, SE};
    // Two codecs are needed because each one carries an unfinished command over from one take to
    // the next. Sharing one would mix the state of the two runs.
    TelnetCodec whole, bytewise;
    Bytes all = take(whole, stream), pieces;
    for (unsigned char b : stream) {
        // A byte inside a command gives back no data, so many of these pieces are empty. A lone
        // IAC must also be held until the next byte tells whether it was data.
        Bytes one = take(bytewise, {b});
        pieces.insert(pieces.end(), one.begin(), one.end());
    }
    EXPECT_EQ(all, (Bytes{0x05, 0xFF, 0x06, 0xFF, 0x07}));
    EXPECT_EQ(pieces, all);
    EXPECT_EQ(whole.reportedRate(), 0xFF000001U);  // the later answer, its 0xFF unescaped
    EXPECT_EQ(bytewise.reportedRate(), whole.reportedRate());
    EXPECT_EQ(replies(bytewise), replies(whole));
}

TEST(TelnetCodec, RateAnswerIsReadBigEndian) {
    TelnetCodec codec;
    take(codec, {IAC, SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, SE});
    // 0x0001C200 is 115200 with the high byte first, unlike the module's words, which come low
    // byte first. Code 101 answers request 1, hence bit 1 below.
    EXPECT_EQ(codec.reportedRate(), 115200U);
    EXPECT_EQ(codec.answered(), 1U << 1);
}

TEST(TelnetCodec, NegotiationAgreesToBinaryAndComPortRefusesEchoAndAnswersOnlyChanges) {
    TelnetCodec codec;
    codec.open();
    EXPECT_EQ(replies(codec), (Bytes{IAC, WILL, 0, IAC, WILL, 3, IAC, WILL, 44, IAC, DO, 0, IAC, DO, 3}));
    // What ser2net sends a new client: the options asked for already are agreed without a reply;
    // echo is refused once.
    take(codec, {IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44});
    EXPECT_EQ(replies(codec), (Bytes{IAC, DONT, 1}));
    // Option 1 has been refused already, so offering it again draws no reply. Option 24 is asked
    // for twice and refused once. Answering repeats could keep two ends replying to each other for
    // ever.
    take(codec, {IAC, WILL, 1, IAC, DO, 24, IAC, DO, 24});  // repeated: no loop
    EXPECT_EQ(replies(codec), (Bytes{IAC, WONT, 24}));
    // Withdrawing an agreed option is a change and is confirmed once: the first DONT 0 gives WONT
    // 0, the second gives nothing, and WONT 3 gives DONT 3.
    take(codec, {IAC, DONT, 0, IAC, DONT, 0, IAC, WONT, 3});
    EXPECT_EQ(replies(codec), (Bytes{IAC, WONT, 0, IAC, DONT, 3}));
}

}  // namespace
