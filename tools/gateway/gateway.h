// `qelva gateway`: serves local nets to socketcand clients over TCP, in the
// protocol's raw mode, as buses named qelvaN. Runs until interrupted.
#pragma once

// argv holds the arguments after the command's name.
int runGateway(int argc, char **argv);
