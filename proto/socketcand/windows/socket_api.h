// The socket calls of Winsock, for the platform-free address code.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
