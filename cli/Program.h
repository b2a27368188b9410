// SPDX-License-Identifier: MIT
#ifndef SENSORNET_CLI_PROGRAM_H_
#define SENSORNET_CLI_PROGRAM_H_

#include <string_view>

// The start-up and the ends that sensornet-feed and sensornet-check share: how a main starts, how
// it prints its help or a usage error, and how it writes a line on standard error.
namespace sensornet::cli {

// Writes "<program>: <text>\n" to standard error in one write, so that lines of several threads
// never interleave. `text` starts with "error: " for an error that ends the run; reports of a
// run that goes on have none. Standard error failing leaves nowhere to say so: the exit status
// still tells.
void writeDiagnostic(std::string_view program, std::string_view text);

// Writes `line` (the whole line, without a newline) as the program's progress line. With
// `inPlace` (standard error is a terminal) it replaces the one before in place, as download
// tools do: a carriage return, the line, and "clear to the end of the line" (ESC [ K), with no
// newline; the next writeDiagnostic() or writeStandardOutput() ends that open line first, so that
// no other line is glued onto it. Without, it is one line of its own (after ending an open one).
void writeProgressLine(std::string_view line, bool inPlace);

// Writes `text` to standard output; a failure there ends the process with
// "<program>: error: writing standard output: <reason>" and status 1 (exitOnOutputError).
void writeStandardOutput(std::string_view program, std::string_view text);

// The end of a command line that runs nothing: `text` (the help or the version) on standard
// output and status 0, or with `usageError` `text` (the usage error's two lines) on standard
// error and status 2.
int endEarly(std::string_view program, bool usageError, std::string_view text);

// Runs a program's `body` as both programs start: an allocation that fails ends the process at
// once with "<program>: error: out of memory" and status 1 (even throwing std::bad_alloc may find
// no memory for the exception); SIGXFSZ is ignored, so a file size limit fails a write with EFBIG,
// which is reported, instead of killing; a std::system_error out of `body` is one line and
// status 1 ("out of memory" for a thread that cannot start). Returns the body's status.
// REQUIRES: called once, from main, before any other thread; `program` outlives the process (a
// literal).
int runProgram(std::string_view program, int argc, char** argv, int (*body)(int, char**));

}  // namespace sensornet::cli

#endif  // SENSORNET_CLI_PROGRAM_H_
