// kv_bench_launch: runs one command and reports what it cost, on one line of
// key=value pairs on standard error (or in the file given with -o):
//   wall_ns     fork to exit, monotonic clock
//   exit        the exit status (128 + signal number for a signal)
//   maxrss_kb   peak resident size (getrusage of the child)
//   utime_us stime_us nvcsw nivcsw
//   rchar wchar syscr syscw   the child's /proc/PID/io, read while it is a
//                             zombie: bytes and calls of read and write
// The launcher's own exit status is the command's, so a failed run stops
// the bench script.
//
//   kv_bench_launch [-o FILE] -- COMMAND [ARG]...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

uint64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The counters of /proc/PID/io as one "key=value ..." text; empty when the
// file cannot be read (a kernel without task I/O accounting).
std::string ioCounters(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/io";
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    std::string out;
    char key[64];
    unsigned long long value;
    while (std::fscanf(f, "%63[^:]: %llu\n", key, &value) == 2) {
        std::string k = key;
        if (k == "rchar" || k == "wchar" || k == "syscr" || k == "syscw")
            out += " " + k + "=" + std::to_string(value);
    }
    std::fclose(f);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const char *outPath = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            outPath = argv[++i];
        } else if (std::strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: kv_bench_launch [-o FILE] -- COMMAND [ARG]...\n");
        return 2;
    }

    const uint64_t start = nowNs();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[i], argv + i);
        std::perror(argv[i]);
        _exit(127);
    }

    // Wait for the exit but leave the child a zombie, so that its I/O
    // counters can still be read; then reap it with its resource usage.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            std::perror("waitid");
            return 2;
        }
    }
    const uint64_t end = nowNs();
    std::string io = ioCounters(pid);
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 2;
        }
    }
    int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    char line[512];
    std::snprintf(line, sizeof line,
                  "wall_ns=%llu exit=%d maxrss_kb=%ld utime_us=%lld stime_us=%lld nvcsw=%ld nivcsw=%ld%s\n",
                  static_cast<unsigned long long>(end - start), exitCode, ru.ru_maxrss,
                  static_cast<long long>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec,
                  static_cast<long long>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec,
                  ru.ru_nvcsw, ru.ru_nivcsw, io.c_str());
    if (outPath != nullptr) {
        FILE *f = std::fopen(outPath, "w");
        if (f == nullptr || std::fputs(line, f) < 0 || std::fclose(f) != 0) {
            std::perror(outPath);
            return 2;
        }
    } else {
        std::fputs(line, stderr);
    }
    return exitCode;
}
