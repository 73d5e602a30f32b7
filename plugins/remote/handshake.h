// Establishing a raw-mode connection to a socketcand server: connect, wait
// for "< hi >", "< open bus >" answered by "< ok >", "< rawmode >" answered
// by "< ok >", then "< extensions rtr fd >" to learn what the server carries
// beyond the protocol. Each step has its timeout and its result code.
#pragma once

#include "net_config.h"
#include "parser.h"
#include "qelva.h"
#include "socket.h"

#include <atomic>

namespace qelva::remote {

// Receives the messages that arrive after the last "< ok >" of the
// handshake, in the same read, so that none is lost.
using AfterHandshake = qelva::socketcand::MessageSplitter::Sink;

// Returns 0 with a connected socket in raw mode, or:
//   QELVA_SOCK_HOST_NOT_FOUND  the host cannot be resolved, refuses, or closes the connection
//   QELVA_SOCK_CONN_TIMEOUT    the connection or the greeting does not come within socketTimeoutMs
//   QELVA_SOCK_CMD_TIMEOUT     "open" or "rawmode" is not answered within commandTimeoutMs
//   QELVA_NET_NOT_FOUND        the server refuses the bus
//   QELVA_NOT_SUPPORTED        the server refuses raw mode
//   QELVA_OPERATION_ABORTED    stop became true meanwhile
// The splitter is reset and then holds whatever followed the handshake.
// `extensions` gets the qelva::socketcand::Extension bits the server granted (0
// for a server that answers the probe with an error or not in time).
QelvaResult establishConnection(const qelva::remote::config::NetConfig &config,
                                qelva::socketcand::net::Socket &socket,
                                qelva::socketcand::MessageSplitter &splitter, AfterHandshake &after,
                                const std::atomic<bool> *stop, uint8_t &extensions);

// The result code for a socket operation's outcome.
QelvaResult resultOfOutcome(qelva::socketcand::net::Outcome outcome);

} // namespace qelva::remote
