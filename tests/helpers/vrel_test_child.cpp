// The one helper program the tests start as a child process.
//
// Started under the name "git" or "hostname" (a copy on a test's private search path), it is
// the stand-in for that program (stand_in.cpp). Under any other name it runs its arguments as a
// list of steps, in order, then exits 0:
//
//   sleep <ms>                      sleep that many milliseconds
//   exit <code>                     exit at once with that status
//   out <text>                      write the text to standard output
//   err <text>                      write the text to standard error
//   cat                             copy standard input to standard output until end of input
//   await-file <path>               wait until the file exists (at most 60 s, else exit 70), so
//                                   that several children can be let go at one moment
//   enqueue <target> <sender> <n>   queue n messages "<sender>:<i>" from sender to target in the
//                                   spool of the inherited ZUT_HOME (exit 1 at the first error)
//   await-mail <id>                 wait until the spool of agent id holds a pending message
//                                   (at most 60 s, else exit 70); nothing is taken
//   answer <id> <prefix>            as agent id, take the oldest pending message (waiting at most
//                                   60 s, else exit 70) and send "<prefix><its body>" back to its
//                                   sender with send_result (exit 1 at an error)
//   cache-put <session> <id>        put the line session TAB id into the session cache
//   cache-drop <id>                 drop the session cache lines of id
//   run <program> <args...>         the last step: run the program with the remaining arguments,
//                                   pass on its standard output and error, and exit with its
//                                   status (after await-file, many children start it at once)
//
// Example: vrel_test_child out hello sleep 100 exit 3
// A step it does not know, or a missing argument, ends it with status 64 and a note on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/platform/child.hpp"
#include "common/session_cache/session_cache.hpp"
#include "common/spool/mail_wait.hpp"
#include "common/spool/spool.hpp"
#include "common/vrelery/home.hpp"
#include "vrel/inbox.hpp"
#include "vrel/send.hpp"
#include "stand_in.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

int usage(const std::string& what) {
  std::fprintf(stderr, "vrel_test_child: %s\n", what.c_str());
  return 64;
}

bool to_number(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0';
}

bool await_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int enqueue(const std::string& target, const std::string& sender, long long count) {
  const auto vrelery = vrel::vrelery_dir();
  for (long long n = 0; n < count; ++n) {
    const std::string body = sender + ":" + std::to_string(n);
    if (auto queued = vrel::spool_enqueue(target, sender, body, vrelery); !queued) {
      std::fprintf(stderr, "enqueue %s failed: %s\n", body.c_str(),
                   queued.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

constexpr auto kMailWait = std::chrono::seconds(60);
constexpr int kNoMail = 70;

int await_mail(const std::string& id) {
  const auto waited = vrel::wait_for_mail(id, vrel::vrelery_dir(),
                                          std::chrono::steady_clock::now() + kMailWait);
  if (!waited) {
    std::fprintf(stderr, "await-mail %s failed: %s\n", id.c_str(), waited.error().message.c_str());
    return 1;
  }
  if (*waited != vrel::MailWait::Pending) {
    std::fprintf(stderr, "await-mail: no mail for %s within 60 s\n", id.c_str());
    return kNoMail;
  }
  return 0;
}

int answer(const std::string& id, const std::string& prefix) {
  const auto read = vrel::inbox_result(vrel::InboxRequest{id, false, 1, kMailWait, {}});
  if (!read) {
    std::fprintf(stderr, "answer %s failed: %s\n", id.c_str(), read.error().message.c_str());
    return 1;
  }
  if (read->messages.empty()) {
    std::fprintf(stderr, "answer: no mail for %s within 60 s\n", id.c_str());
    return kNoMail;
  }
  const auto& message = read->messages.front();
  const auto sent = vrel::send_result(message.from, id, prefix + message.body);
  if (!sent) {
    std::fprintf(stderr, "answer %s failed: %s\n", id.c_str(), sent.error().message.c_str());
    return 1;
  }
  return 0;
}

int run_program(int argc, char** argv, int first) {
  vrel::ChildCommand command{argv[first], {}, std::nullopt, true, true};
  for (int k = first + 1; k < argc; ++k) command.args.emplace_back(argv[k]);
  auto child = vrel::Child::start(command);
  if (!child) {
    std::fprintf(stderr, "run %s failed: %s\n", argv[first], child.error().message.c_str());
    return 1;
  }
  const auto output = child->wait();
  child->release();
  if (!output) {
    std::fprintf(stderr, "run %s failed: %s\n", argv[first], output.error().message.c_str());
    return 1;
  }
  std::fwrite(output->out.data(), 1, output->out.size(), stdout);
  std::fwrite(output->err.data(), 1, output->err.size(), stderr);
  std::fflush(nullptr);
  return output->exit_code;
}

int run_steps(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "run") {
      if (i + 1 >= argc) return usage("run needs a program");
      return run_program(argc, argv, i + 1);
    }
    if (step == "cat") {
      char buffer[4096];
      std::size_t got;
      while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        std::fwrite(buffer, 1, got, stdout);
      }
      std::fflush(stdout);
      continue;
    }
    if (step == "enqueue") {
      long long count = 0;
      if (i + 3 >= argc || !to_number(argv[i + 3], count)) return usage("enqueue needs 3 arguments");
      if (const int status = enqueue(argv[i + 1], argv[i + 2], count); status != 0) return status;
      i += 3;
      continue;
    }
    if (step == "answer") {
      if (i + 2 >= argc) return usage("answer needs 2 arguments");
      if (const int status = answer(argv[i + 1], argv[i + 2]); status != 0) return status;
      i += 2;
      continue;
    }
    if (step == "cache-put") {
      if (i + 2 >= argc) return usage("cache-put needs 2 arguments");
      if (auto put = vrel::put_session_cache_line(argv[i + 1], argv[i + 2]); !put) {
        std::fprintf(stderr, "cache-put failed: %s\n", put.error().message.c_str());
        return 1;
      }
      i += 2;
      continue;
    }
    if (i + 1 >= argc) return usage("missing argument after " + step);
    const char* argument = argv[++i];
    long long number = 0;
    if (step == "sleep" && to_number(argument, number) && number >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(number));
    } else if (step == "exit" && to_number(argument, number)) {
      std::fflush(nullptr);
      return static_cast<int>(number);
    } else if (step == "out") {
      std::fputs(argument, stdout);
      std::fflush(stdout);
    } else if (step == "err") {
      std::fputs(argument, stderr);
      std::fflush(stderr);
    } else if (step == "cache-drop") {
      if (auto dropped = vrel::drop_session_cache_lines(argument); !dropped) {
        std::fprintf(stderr, "cache-drop failed: %s\n", dropped.error().message.c_str());
        return 1;
      }
    } else if (step == "await-mail") {
      if (const int status = await_mail(argument); status != 0) return status;
    } else if (step == "await-file") {
      if (!await_file(argument)) return usage(std::string("no file ") + argument + " within 60 s");
    } else {
      return usage("bad step " + step + " " + argument);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes pass through unchanged, as on POSIX.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  try {
    if (const auto name = stand_in_name(argv[0])) return run_stand_in(*name, argc, argv);
    return run_steps(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vrel_test_child: %s\n", e.what());
    return 1;
  }
}
