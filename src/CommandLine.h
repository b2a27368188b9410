// SPDX-License-Identifier: MIT
#ifndef SENSORNET_COMMANDLINE_H_
#define SENSORNET_COMMANDLINE_H_

// The command-line library is cli/ (sensornet_cli); this name is kept for the files that still
// include it from here, so that they build unchanged. New code includes "cli/CommandLine.h".
#include "cli/CommandLine.h"

#endif  // SENSORNET_COMMANDLINE_H_
