// A write to a pipe whose reader went away fails instead of ending the
// program, so that the capture can close the net and leave cleanly.
#pragma once

void ignoreBrokenPipe();
