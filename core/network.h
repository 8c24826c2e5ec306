// A bus on another machine: the URLs that name one, the telnet side of RFC 2217 as a byte-stream
// codec, and the TCP carrier that takes a serial server's connection where a terminal would be.
//
// The server is ser2net (or anything that speaks the same): "tcp://HOST:PORT" is raw TCP, where the
// bytes pass as they are and the line settings are the server's own; "rfc2217://HOST:PORT" is a
// telnet connection whose COM-PORT option sets the rate and 8N1 and purges the server's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "exchange_engine.h"

// Where a bus URL points.
struct BusAddress {
    enum class Protocol { RawTcp, Rfc2217 };
    Protocol protocol = Protocol::RawTcp;
    std::string host;  // a name or an address; an IPv6 address without its brackets
    std::string port;  // decimal, 1..65535

    // "HOST:PORT" ("[ADDRESS]:PORT" for IPv6), for messages.
    std::string text() const;
};

// True when the text starts with a scheme and "://" ("tcp://", "udp://", "x+y://"): a URL, not a
// device path. Any other text names a device file.
bool is_bus_url(std::string_view text);

// Reads "tcp://HOST:PORT" or "rfc2217://HOST:PORT". Raises std::invalid_argument, saying what is
// wrong, for another scheme, no host, no port, a port outside 1..65535, a user part, or anything
// after the port (a path, a query). Nothing is resolved or connected here.
BusAddress parse_bus_url(std::string_view text);

// The telnet layer of an RFC 2217 connection, without I/O: fed the bytes received, it hands back
// the line's data and keeps the negotiation's replies and the server's COM-PORT answers; given the
// line's data, it escapes them for sending. Fixed buffers throughout.
class TelnetCodec {
public:
    static constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                                   SE = 240;
    static constexpr unsigned char BINARY = 0, REMOTE_ECHO = 1, SGA = 3, COM_PORT = 44;
    // COM-PORT commands from the client; the server answers each with the same code plus 100.
    static constexpr unsigned char SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3,
                                   SET_STOPSIZE = 4, SET_CONTROL = 5, PURGE_DATA = 12;
    static constexpr unsigned char kServerOffset = 100;

    // Room for the replies one received segment can call for, and for the opening requests.
    static constexpr std::size_t kReplyRoom = 96;

    // Escapes len data bytes into out, which holds 2 * len: each 0xFF is doubled.
    static std::size_t escape(const unsigned char* in, std::size_t len, unsigned char* out);

    // Writes one COM-PORT subnegotiation (IAC SB 44 command value.. IAC SE, 0xFF doubled) into
    // out, which holds 6 + 2 * len; returns its length.
    static std::size_t subnegotiation(unsigned char command, const unsigned char* value, std::size_t len,
                                      unsigned char* out);

    // Queues the client's own opening: binary both ways, no go-ahead, the COM-PORT option.
    void open();

    // Takes len received bytes in place: telnet commands are removed, escaped 0xFF bytes made
    // whole, and the line's data close up at the front. Returns the number of data bytes. A
    // command cut between two segments is finished by the next call.
    std::size_t take(unsigned char* bytes, std::size_t len);

    // Replies waiting to be sent, and forgetting them once they are.
    const unsigned char* replies() const { return reply; }
    std::size_t replyLength() const { return replyFill; }
    void repliesSent() { replyFill = 0; }

    // The COM-PORT commands (by client code, 1..12) the server has answered, as bits; the rate it
    // last reported, in bit/s.
    std::uint32_t answered() const { return answers; }
    void forget(unsigned char command) { answers &= ~(1U << command); }
    std::uint32_t reportedRate() const { return rate; }

private:
    void negotiate(unsigned char verb, unsigned char option);
    void queue(unsigned char verb, unsigned char option);
    void subnegotiated();
    static bool wanted(unsigned char option) { return option == BINARY || option == SGA || option == COM_PORT; }

    enum class State { Data, Command, Option, Sub, SubCommand } state = State::Data;
    unsigned char verb = 0;
    // One subnegotiation's bytes after IAC SB; longer ones are cut (none this client reads is).
    unsigned char sub[16];
    std::size_t subFill = 0;
    // Which options each side has agreed to, and which refusals have been sent, by option < 64.
    std::uint64_t ours = 0, theirs = 0, refusedOurs = 0, refusedTheirs = 0;
    unsigned char reply[kReplyRoom];
    std::size_t replyFill = 0;
    std::uint32_t answers = 0;
    std::uint32_t rate = 0;
};

// One connection to a serial server, owned from connect to close. Every wait is bounded and goes
// to the interrupt handler when a signal cuts it short.
class NetworkLink {
public:
    // How long connecting (and, for RFC 2217, the server's answer to the line settings) may take.
    static constexpr long kConnectMicroseconds = 5000000;
    // The longest round trip the answer window is lengthened by.
    static constexpr long kLongestRoundTripMicroseconds = 1000000;
    // What ser2net sends a client it turns away because another one has the port.
    static constexpr std::string_view kRefusal = "Port already in use";

    using InterruptHandler = std::function<void()>;

    // Resolves and connects, with TCP_NODELAY and keepalive; for RFC 2217 also sets the rate
    // (bit/s) and 8N1 on the server's line and waits for it to confirm them. Raises ErrFatal
    // ("HOST:PORT: reason", with the error number where the system gave one) and leaves nothing
    // open. interrupted runs when a signal cuts a wait short (it may throw).
    NetworkLink(const BusAddress& address, std::uint32_t bitsPerSecond, InterruptHandler interrupted);
    ~NetworkLink() { close(); }
    void close();  // closes the socket now; the connection's other end sees its end
    NetworkLink(const NetworkLink&) = delete;
    NetworkLink& operator=(const NetworkLink&) = delete;

    int descriptor() const { return fd; }
    const BusAddress& address() const { return where; }

    // Drops every byte that has arrived and not been taken; for RFC 2217 also has the server purge
    // the input it holds, with the next send. Raises when the connection has ended.
    void discardInput();
    // Sends the line's bytes (escaped for RFC 2217, behind a purge that discardInput asked for),
    // as many as a frame holds at the most; returns how many went.
    std::size_t send(const unsigned char* data, std::size_t len);
    // Waits up to microseconds for input; true when some came.
    bool waitInput(long microseconds);
    // Takes what has arrived, without waiting, into up to room bytes; returns the number of the
    // line's bytes, 0 when only telnet commands or nothing came. Raises ErrFatal at the end of the
    // connection: EBUSY when the server turned this client away, else the system's error.
    std::size_t receive(unsigned char* into, std::size_t room);

    // The connection's round trip as the client can know it, as a smoothed estimate plus four
    // times its variation (TCP's own rule): TCP's estimate, and for RFC 2217 at least the same
    // estimate over the server's answers to the line settings and to each exchange's purge, which
    // also count a relay's delay that TCP cannot see. At most kLongestRoundTripMicroseconds.
    long roundTripMicroseconds() const;

private:
    void connectWithin(long microseconds);
    void negotiate(std::uint32_t bitsPerSecond);
    void sendAll(const unsigned char* bytes, std::size_t len);
    bool waitFor(short events, long microseconds);
    [[noreturn]] void fail(const std::string& reason, int error) const;
    [[noreturn]] void ended(int error);
    void record(const unsigned char* data, std::size_t len);

    BusAddress where;
    InterruptHandler interrupted;
    int fd = -1;
    bool telnet;
    bool closedByPeer = false;
    bool purgePending = false;
    // The server's answer times, smoothed as TCP smooths its own samples.
    struct Estimate {
        long smoothed = 0, variation = 0;
        bool any = false;
        void add(long sample);
        long value() const { return any ? smoothed + 4 * variation : 0; }
    } answerTime;
    long long purgeSentAt = 0;  // when the purge whose answer is awaited went out, or 0
    TelnetCodec codec;
    // The first data bytes of the connection, to recognise the server's refusal once it closes.
    unsigned char head[24];
    std::size_t headFill = 0;
};

// The network transport: a serial server's connection where a terminal would be. The exchange
// engine runs over it as over a terminal, with the same codec, answer collection, window, trace,
// counters and interrupt handler; only the carrier differs. It takes no device lock (the server
// serves one client at a time and turns others away with ErrFatal EBUSY), sets no line settings of
// its own over raw TCP, and counts the answer window from the send plus the request's time on the
// line and the round trip. A forked child's calls raise ErrFatal, as on a terminal, and its close
// only closes its own descriptor. Passive reception raises ErrFatal when the connection has ended.
class RS485NetImpl : public BaseRS485, private Carrier {
public:
    // baudrate in kbit/s, as for a terminal, refused before anything is connected when the line
    // cannot take it. onInterrupt serves the waits of the connect already.
    RS485NetImpl(const BusAddress& address, int baudrate, InterruptHandler onInterrupt = {});

    int transaction(const unsigned char* tx, std::size_t txLen, unsigned char* rx,
                    std::size_t rxLen) override;
    std::string protocol() override;
    bool close() override;
    int readData(unsigned int& address, unsigned int& count, unsigned short* data,
                 std::size_t capacity) override;
    int waitData(unsigned int& address, unsigned int& count, unsigned short* data, std::size_t capacity,
                 long timeoutUs) override;
    Carrier* carrier() override { return this; }

    // The round trip the answer window is lengthened by now, in microseconds.
    long roundTripMicroseconds() const { return link.roundTripMicroseconds(); }

private:
    int descriptor() const override { return link.descriptor(); }
    bool takeTurn(bool) override { return true; }
    void releaseTurn() override {}
    void checkUsable() const override;
    void discardInput() override;
    void expectLateAnswer(const unsigned char* request, std::size_t length, long microseconds) override;
    long long quietUntil() const override { return late.quietUntil(); }
    const LateAnswers* lateAnswers() const override { return &late; }
    ssize_t write(const unsigned char* bytes, std::size_t length) override;
    int drain() override { return 0; }  // the kernel sends at once (TCP_NODELAY)
    int queuedOutput() override { return 0; }
    long wireMicroseconds(std::size_t bytes) const override;
    long answerDelay(std::size_t frameBytes) const override;
    int waitInput(long timeoutUs) override;
    ssize_t read(unsigned char* into, std::size_t room) override;

    long bitsPerSecond;
    pid_t openedBy;  // the process that connected; a forked child does not own the connection
    NetworkLink link;
    LateAnswers late;
};
