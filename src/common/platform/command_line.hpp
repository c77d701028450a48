// The command line of the process as UTF-8 text, and standard input as raw bytes.
//
// On POSIX the arguments are the bytes the caller passed; callers check them for UTF-8. On
// Windows the C runtime hands `main` its arguments in the ANSI code page, where every character
// outside that page is lost, so they are read again from the UTF-16 command line.
#pragma once

#include <string>
#include <vector>

namespace vrel {

// Every argument, the program name first, as UTF-8 (Windows: unpaired surrogates become
// U+FFFD). `argc` and `argv` are those of `main`; they are the answer on POSIX and the fallback
// when the Windows command line cannot be read.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes standard input deliver its bytes unchanged: on Windows it reads in text mode by default,
// turning "\r\n" into "\n" and ending at the first Ctrl-Z. Nothing to do on POSIX.
void use_binary_stdin();

// Makes standard output write its bytes unchanged, so a line ends in one line feed as on POSIX
// (Windows text mode would write "\r\n"). Nothing to do on POSIX.
void use_binary_stdout();

// The same for standard error, so that "vrel: MESSAGE" ends in one line feed everywhere.
void use_binary_stderr();

// Puts the null device on each of the three standard descriptors that the process was started
// without (POSIX), so that no file the process opens later (a database) can take the number of
// standard output and receive what is printed. Gives whether standard output was missing: what
// is printed then reaches no one, and must count as not written. Nothing to do on Windows
// (files there never take a standard stream's place): false.
bool guard_standard_streams();

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (POSIX: SIGPIPE is ignored; child processes get the default back at exec), so that
// a command can still give back what it could not hand on. Nothing to do on Windows.
void ignore_broken_pipes();

}  // namespace vrel
