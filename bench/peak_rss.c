/* peak_rss FILE PROGRAM [ARG]...: runs the program and writes its peak resident set in KiB
   (wait4's ru_maxrss, as GNU time reports it) to FILE; exits with the program's status.
   memory_bench starts the programs through it because a process's ru_maxrss starts at the
   high-water mark of the process it was started from: measured straight from the benchmark,
   every figure would be the benchmark's own size. This launcher is small, so its children start
   below anything measured. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 1;
  fprintf(out, "%ld\n", usage.ru_maxrss);
  if (fclose(out) != 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
