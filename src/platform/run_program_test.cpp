/*
 * Writes a small shell script for each case and runs it through run_program, comparing how it
 * ended, its code and its output. It then checks that the child a script left running was killed,
 * and that a program that cannot start fails with a message prefixed by its path.
 */
#include "platform/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "platform/test_support.h"

namespace korvel::platform {
namespace {

using std::chrono::milliseconds;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RunProgram, ReportsHowTheProgramEndedAndWhatItPrinted) {
  TempDir dir;
  const auto pid_file = dir.path() / "left-behind";
  struct Case {
    const char* name;
    std::string script;
    ProgramRun::End end;
    int code;
    std::string output;
  };
  // "PROGRAM" stands for $0, the script's path. "second" is missing because stderr goes to
  // /dev/null. cat ends at once on /dev/null input. The timed-out run keeps "started". The last
  // case keeps exactly the default limit of 4096 bytes.
  const Case cases[] = {
      {"prints and exits", "echo \"$0 $1\"; echo second >&2", ProgramRun::End::Exited, 0, "PROGRAM --version\n"},
      {"exits with a code", "echo partial; exit 3", ProgramRun::End::Exited, 3, "partial\n"},
      {"killed by a signal", "kill -TERM $$", ProgramRun::End::Signalled, SIGTERM, ""},
      {"reads its input", "cat; echo done", ProgramRun::End::Exited, 0, "done\n"},
      {"never ends", "echo started; sleep 30", ProgramRun::End::TimedOut, 0, "started\n"},
      {"ends but leaves a child holding the output",
       "sleep 30 & echo $! > '" + pid_file.string() + "'; echo parent", ProgramRun::End::Exited, 0, "parent\n"},
      {"prints more than is kept", "head -c 100000 /dev/zero | tr '\\0' x", ProgramRun::End::Exited, 0,
       std::string(4096, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = dir.path() / "program";
    write_file(program, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(program.c_str(), 0700);
    std::string expected = c.output;
    if (const size_t at = expected.find("PROGRAM"); at != std::string::npos) expected.replace(at, 7, program.string());

    // 1500 ms is far below the scripts' sleep 30. The left-behind case still ends Exited with the
    // script, though its background sleep holds the output open.
    auto run = run_program(program, {program.string(), "--version"}, milliseconds(1500));
    ASSERT_TRUE(run.ok()) << run.error().text;
    EXPECT_EQ(run->end, c.end);
    EXPECT_EQ(run->code, c.code);
    EXPECT_EQ(run->output, expected);
  }
  // The child left behind was killed with its group.
  const pid_t child = std::stoi(read_file(pid_file));
  // Signal 0 only probes whether the process exists; a failure means the child is gone.
  EXPECT_TRUE(testing::eventually(std::chrono::seconds(5), [&] { return ::kill(child, 0) != 0; }));
}

TEST(RunProgram, FailsWhenTheProgramCannotBeStarted) {
  TempDir dir;
  const auto text = dir.path() / "text";
  write_file(text, "not a program\n");
  ::chmod(text.c_str(), 0700);
  for (const auto& program : {dir.path() / "missing", text}) {
    auto run = run_program(program, {program.string()}, milliseconds(1000));
    ASSERT_FALSE(run.ok());
    // Only the "path: " prefix is compared, since the system's reason differs between the two
    // programs.
    EXPECT_EQ(run.error().text.substr(0, program.string().size() + 2), program.string() + ": ");
  }
}

}  // namespace
}  // namespace korvel::platform
