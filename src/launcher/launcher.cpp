// A console script: a program's command as a small native executable (one per name in
// scripts.txt, built with the program's module and function, and the interpreter the package was
// built for). It holds SIGINT and SIGTERM back from its first instruction, and a blocked mask
// survives execve; then it becomes that interpreter running MODULE:FUNCTION exactly as a
// generated Python script would: sys.argv is the path it was started by and its arguments, the
// exit status is the function's. The "-X qh7_launcher" option tells the start-up hook
// (qh7_startup) and the binding kit that the signals are held, and the program's module lets them
// through once it has taken them over, so a signal at any moment of the start ends the program
// with its one line ("PROGRAM: interrupted while starting", 130 or 143), never a traceback.
//
// Linked statically, so that no dynamic loader runs before the first instruction of ours, and
// kept to the C library: nothing here throws or allocates beyond the argument vector.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#ifndef QH7_LAUNCH_MODULE
#error "QH7_LAUNCH_MODULE (the program's module) is set by the build"
#endif

namespace {

void hold_signals(int, char**, char**) {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigprocmask(SIG_BLOCK, &both, nullptr);
}

// What the interpreter runs: the generated script's body, its path first in sys.argv. Safe-path
// mode (-P) keeps the working folder off sys.path, as a script's own folder would be.
constexpr const char* CODE = "import sys; del sys.argv[0]; from " QH7_LAUNCH_MODULE " import " QH7_LAUNCH_FUNCTION
                             "; sys.exit(" QH7_LAUNCH_FUNCTION "())";

bool join(char (&out)[PATH_MAX], const char* dir, size_t dir_len, const char* name) {
    size_t n = std::strlen(name);
    if (dir_len + 1 + n >= sizeof out) return false;
    std::memcpy(out, dir, dir_len);
    out[dir_len] = '/';
    std::memcpy(out + dir_len + 1, name, n + 1);
    return true;
}

// The interpreter of the environment the launcher lives in: beside it when its folder is a
// virtual environment's (the environment may have moved since it was built), else the one the
// package was built for. A system folder's own python3 may be another interpreter than the one
// the package was built for, so it is taken only when that one is gone (a wheel built elsewhere),
// and then only under the version's own name.
const char* find_python(char (&out)[PATH_MAX]) {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    size_t bin = 0;
    if (n > 0) {
        self[n] = '\0';
        const char* slash = std::strrchr(self, '/');
        if (slash && slash != self) {
            bin = size_t(slash - self);
            const char* up = static_cast<const char*>(::memrchr(self, '/', bin));
            if (up && join(out, self, size_t(up - self), "pyvenv.cfg") && ::access(out, F_OK) == 0) {
                static const char* const names[] = {QH7_PYTHON_NAME, "python3", "python"};
                for (const char* name : names)
                    if (join(out, self, bin, name) && ::access(out, X_OK) == 0) return out;
            }
        }
    }
    if (::access(QH7_PYTHON, X_OK) != 0 && bin && join(out, self, bin, QH7_PYTHON_NAME) && ::access(out, X_OK) == 0)
        return out;
    return QH7_PYTHON;
}

}  // namespace

// Run by the C library's start before any constructor or main: the first thing the process does.
__attribute__((section(".preinit_array"), used)) void (*const qh7_hold_first)(int, char**, char**) = hold_signals;

int main(int argc, char** argv) {
    // The path this process was started by, as the kernel hands it to a script's interpreter.
    const char* self = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (!self || !*self) self = argc > 0 && argv[0] ? argv[0] : QH7_LAUNCH_NAME;
    char buf[PATH_MAX];
    const char* python = find_python(buf);
    char** av = static_cast<char**>(std::calloc(size_t(argc) + 8, sizeof(char*)));
    if (av) {
        int k = 0;
        av[k++] = const_cast<char*>(python);
        av[k++] = const_cast<char*>("-P");
        av[k++] = const_cast<char*>("-X");
        av[k++] = const_cast<char*>("qh7_launcher");
        av[k++] = const_cast<char*>("-c");
        av[k++] = const_cast<char*>(CODE);
        av[k++] = const_cast<char*>(self);
        for (int i = 1; i < argc; ++i) av[k++] = argv[i];
        av[k] = nullptr;
        ::execv(python, av);
    }
    const int err = errno;
    const char* base = std::strrchr(self, '/');
    std::fprintf(stderr, "%s: error: cannot start the interpreter %s: %s\n", base ? base + 1 : self, python,
                 std::strerror(err));
    return 1;
}
