#include "handshake.h"

#include "formatter.h"

#include <chrono>
#include <cstring>

namespace qelva::remote {

namespace {

using Clock = std::chrono::steady_clock;
using qelva::socketcand::Command;
using qelva::socketcand::Message;
using qelva::socketcand::ParseError;

// The extensions the plug-in asks for.
constexpr uint8_t WANTED_EXTENSIONS = qelva::socketcand::RemoteFrames | qelva::socketcand::FdFrames;

// Waits are cut into slices so that a stop request is seen soon.
constexpr uint32_t SLICE_MS = 50;

enum class Step { Greeting, Open, RawMode, Probe, Done };

// Follows the server's answers through the steps; after the last one every
// message goes on to the session.
class StepSink : public qelva::socketcand::MessageSplitter::Sink {
  public:
    explicit StepSink(AfterHandshake &after) : after_(after) {}

    void message(std::string_view text) override {
        if (step_ == Step::Done) {
            after_.message(text);
            return;
        }
        Message parsed;
        ParseError error = qelva::socketcand::parseMessage(text, parsed);
        if (step_ == Step::Probe) {
            // Raw mode is on: traffic may come before the answer.
            if (error == ParseError::None && parsed.command == Command::Extensions) {
                answered_ = true;
                granted_ = parsed.extensions;
                step_ = Step::Done;
            } else if (error == ParseError::None && parsed.command == Command::Error) {
                answered_ = true; // a server without the extensions
                step_ = Step::Done;
            } else {
                after_.message(text);
            }
            return;
        }
        if (error != ParseError::None)
            return; // an unreadable line during the handshake is skipped
        Command expected = step_ == Step::Greeting ? Command::Hi : Command::Ok;
        if (parsed.command == expected) {
            answered_ = true;
            if (step_ == Step::RawMode)
                step_ = Step::Probe; // what follows in the same read is traffic
        } else if (parsed.command == Command::Error && step_ != Step::Greeting) {
            refused_ = true;
        }
        // Anything else (a frame from another mode, an echo) is not an answer.
    }
    void fault(ParseError error) override {
        if (step_ == Step::Done || step_ == Step::Probe)
            after_.fault(error);
    }

    void begin(Step step) {
        step_ = step;
        answered_ = false;
        refused_ = false;
    }
    bool answered() const { return answered_; }
    bool refused() const { return refused_; }
    uint8_t granted() const { return granted_; }

  private:
    AfterHandshake &after_;
    Step step_ = Step::Greeting;
    uint8_t granted_ = 0;
    bool answered_ = false;
    bool refused_ = false;
};

bool stopped(const std::atomic<bool> *stop) {
    return stop != nullptr && stop->load();
}

// Reads until the step is answered or refused, or the time is up.
QelvaResult awaitAnswer(qelva::socketcand::net::Socket &socket,
                        qelva::socketcand::MessageSplitter &splitter, StepSink &sink,
                        uint32_t timeoutMs, QelvaResult onTimeout, const std::atomic<bool> *stop) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[1024];
    while (!sink.answered() && !sink.refused()) {
        if (stopped(stop))
            return QELVA_OPERATION_ABORTED;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return onTimeout;
        uint32_t slice = left.count() < SLICE_MS ? static_cast<uint32_t>(left.count()) : SLICE_MS;
        size_t got = 0;
        qelva::socketcand::net::Outcome outcome =
            qelva::socketcand::net::receiveSome(socket, chunk, sizeof chunk, got, slice);
        if (outcome == qelva::socketcand::net::Outcome::TimedOut)
            continue;
        if (outcome != qelva::socketcand::net::Outcome::Done)
            return QELVA_SOCK_HOST_NOT_FOUND;
        splitter.feed(chunk, got, sink);
    }
    return QELVA_SUCCESS;
}

QelvaResult sendCommand(qelva::socketcand::net::Socket &socket, const Message &message,
                        uint32_t timeoutMs) {
    char text[qelva::socketcand::MESSAGE_BUFFER_SIZE];
    size_t length = qelva::socketcand::formatMessage(message, text);
    if (length == 0)
        return QELVA_INVALID_PARAMETER;
    return resultOfOutcome(qelva::socketcand::net::sendAll(socket, text, length, timeoutMs));
}

} // namespace

QelvaResult resultOfOutcome(qelva::socketcand::net::Outcome outcome) {
    switch (outcome) {
    case qelva::socketcand::net::Outcome::Done:
        return QELVA_SUCCESS;
    case qelva::socketcand::net::Outcome::TimedOut:
        return QELVA_SOCK_CONN_TIMEOUT;
    default:
        return QELVA_SOCK_HOST_NOT_FOUND;
    }
}

QelvaResult establishConnection(const qelva::remote::config::NetConfig &config,
                                qelva::socketcand::net::Socket &socket,
                                qelva::socketcand::MessageSplitter &splitter, AfterHandshake &after,
                                const std::atomic<bool> *stop, uint8_t &extensions) {
    splitter.reset();
    extensions = 0;
    if (!qelva::socketcand::net::startNetworking())
        return QELVA_SOCK_HOST_NOT_FOUND;
    qelva::socketcand::net::Address address;
    if (qelva::socketcand::net::resolve(config.host.c_str(), config.port, false, address) !=
        qelva::socketcand::net::Outcome::Done)
        return QELVA_SOCK_HOST_NOT_FOUND;
    QelvaResult result = resultOfOutcome(
        qelva::socketcand::net::connectTcp(address, config.socketTimeoutMs, socket));
    if (result != QELVA_SUCCESS)
        return result;

    StepSink sink(after);
    sink.begin(Step::Greeting);
    result =
        awaitAnswer(socket, splitter, sink, config.socketTimeoutMs, QELVA_SOCK_CONN_TIMEOUT, stop);
    if (result != QELVA_SUCCESS)
        return result;

    // Each command, then the server's answer within the command timeout.
    auto exchange = [&](const Message &command, Step step) {
        sink.begin(step);
        QelvaResult sent = sendCommand(socket, command, config.socketTimeoutMs);
        if (sent != QELVA_SUCCESS)
            return sent;
        return awaitAnswer(socket, splitter, sink, config.commandTimeoutMs, QELVA_SOCK_CMD_TIMEOUT,
                           stop);
    };

    Message open;
    open.command = Command::Open;
    std::strncpy(open.text, config.bus.c_str(), qelva::socketcand::MAX_BUS_NAME);
    if ((result = exchange(open, Step::Open)) != QELVA_SUCCESS)
        return result;
    if (sink.refused())
        return QELVA_NET_NOT_FOUND;

    Message raw;
    raw.command = Command::RawMode;
    if ((result = exchange(raw, Step::RawMode)) != QELVA_SUCCESS)
        return result;
    if (sink.refused())
        return QELVA_NOT_SUPPORTED;

    // What the server carries beyond the protocol: our gateway answers with
    // the extensions it grants, any other server with an error. A server
    // that does not answer in time is taken as one without them.
    Message probe;
    probe.command = Command::Extensions;
    probe.extensions = WANTED_EXTENSIONS;
    result = exchange(probe, Step::Probe);
    if (result != QELVA_SUCCESS && result != QELVA_SOCK_CMD_TIMEOUT)
        return result;
    extensions = sink.granted() & WANTED_EXTENSIONS;
    sink.begin(Step::Done);
    return QELVA_SUCCESS;
}

} // namespace qelva::remote
