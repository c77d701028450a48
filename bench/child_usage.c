/* child_usage PROGRAM ARGS...: runs the program with standard output thrown away, waits for it
 * and prints "EXIT CPU_MICROSECONDS MAX_RSS_KB" of that program alone.
 *
 * A benchmark cannot measure its children's peak memory directly: on Linux a child's maximum
 * resident size starts from the memory of the process it was started from (the kernel records
 * that process's peak when the child calls exec), so a large benchmark process would be counted
 * as the child's. Started from this small program instead, the program's own peak is what
 * shows. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage used;
  if (wait4(pid, &status, 0, &used) != pid) return 1;
  const long long cpu = (long long)(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000000 +
                        used.ru_utime.tv_usec + used.ru_stime.tv_usec;
  printf("%d %lld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu, used.ru_maxrss);
  return 0;
}
